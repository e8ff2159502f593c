#include "lib/seeded_draws.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace radaz_ivozo {
namespace {

std::vector<std::uint64_t> draws(const StreamKey& key, std::uint64_t nonce, int n = 300) {
  SeededDraws scope(key, nonce);
  std::vector<std::uint64_t> out;
  // Mixed kinds of draws, past one buffer refill, as a payload's values would take them.
  for (int i = 0; i < n; ++i) {
    out.push_back(random_u64());
    out.push_back(random_bool() ? 1 : 0);
    out.push_back(random_below(1000));
  }
  return out;
}

TEST(SeededDraws, TheSameKeyAndNonceGiveTheSameDrawsOnAnyThread) {
  const StreamKey key = stream_key(42, {"plant1", "gw3", "dev1"});
  const auto here = draws(key, draw_nonce(DrawPurpose::Data, 7));
  std::vector<std::uint64_t> there;
  std::thread([&] {
    random_u64();  // the other thread's own source stands elsewhere
    there = draws(key, draw_nonce(DrawPurpose::Data, 7));
  }).join();
  EXPECT_EQ(here, there);
  EXPECT_NE(here, draws(key, draw_nonce(DrawPurpose::Data, 8)));
  EXPECT_NE(here, draws(key, draw_nonce(DrawPurpose::Birth, 7)));
  EXPECT_NE(here, draws(stream_key(43, {"plant1", "gw3", "dev1"}), draw_nonce(DrawPurpose::Data, 7)));
}

TEST(SeededDraws, TheThreadsOwnSourceResumesWhereItStood) {
  random_u64();
  const random_detail::ThreadState before = random_detail::thread_state();
  {
    SeededDraws outer(stream_key(1, {"a"}), 1);
    random_u64();
    {
      SeededDraws inner(stream_key(2, {"b"}), 2);
      random_bool();
    }
    random_u32();
  }
  const random_detail::ThreadState& after = random_detail::thread_state();
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
}

TEST(SeededDraws, KeysAreStableAndTellNamePathsApart) {
  EXPECT_NE(stream_key(5, {"ab", "c"}), stream_key(5, {"a", "bc"}));
  EXPECT_NE(stream_key(5, {"gw1"}), stream_key(5, {"gw1", ""}));
  EXPECT_NE(stable_hash(5, {"gw1"}), stable_hash(6, {"gw1"}));
  // Processes that split a fleet between them must agree on every key and choice: pin them.
  EXPECT_EQ(stable_hash(42, {"plant1", "gw3"}), 0x3adfd267cb2f32b8ULL);
  EXPECT_EQ(stream_key(42, {"plant1", "gw3"}).words[0], 0xc02b3107U);
}

}  // namespace
}  // namespace radaz_ivozo
