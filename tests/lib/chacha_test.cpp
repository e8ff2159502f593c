/*
 * Checks every ChaCha block variant the CPU supports against a scalar reference. First comes the
 * published RFC 8439 block; then, for 8, 12 and 20 rounds, each output lane must be the block for
 * the counter plus the lane index, including across the 32-bit and 64-bit counter wraps. The
 * output is word-major, interleaving kLanes blocks.
 */
#include "lib/chacha.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace radaz_ivozo::chacha {
namespace {

// A plain one-block ChaCha written from the published algorithm, 64-bit counter in words
// 12 and 13, as the reference the vectorised variants must agree with.
std::array<std::uint32_t, 16> reference_block(const Input& in, std::uint64_t counter, int rounds) {
  // n is 7, 8, 12 or 16, never 0 or 32, so neither shift reaches the word width.
  auto rotl = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  std::array<std::uint32_t, 16> x = in;
  x[12] = static_cast<std::uint32_t>(counter);
  x[13] = static_cast<std::uint32_t>(counter >> 32);
  const std::array<std::uint32_t, 16> start = x;
  auto quarter = [&](int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  };
  // Each pass is a double round, columns then diagonals, so rounds counts single rounds and must
  // be even.
  for (int r = 0; r < rounds; r += 2) {
    quarter(0, 4, 8, 12); quarter(1, 5, 9, 13); quarter(2, 6, 10, 14); quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15); quarter(1, 6, 11, 12); quarter(2, 7, 8, 13); quarter(3, 4, 9, 14);
  }
  // The feed-forward adds the starting words, counter included.
  for (int i = 0; i < 16; ++i) x[i] += start[i];
  return x;
}

Input test_input(std::uint64_t counter) {
  Input in{};
  for (int i = 0; i < 4; ++i) in[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) {  // key bytes 00 01 02 ... 1f, little-endian words
    const unsigned b = 4 * i;
    // Word i packs key bytes 4i to 4i+3 low byte first, so word 0 is 0x03020100.
    in[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  in[12] = static_cast<std::uint32_t>(counter);
  in[13] = static_cast<std::uint32_t>(counter >> 32);
  // The vector's second nonce word, 0000004a, read as a little-endian word.
  in[14] = 0x4a000000;
  in[15] = 0;
  return in;
}

std::array<std::uint32_t, 16> lane(const std::vector<std::uint32_t>& out, int b) {
  std::array<std::uint32_t, 16> block{};
  // Word i of block b sits at kLanes * i + b.
  for (int i = 0; i < 16; ++i) block[i] = out[kLanes * i + b];
  return block;
}

const Isa kIsas[] = {Isa::Generic, Isa::Avx2, Isa::Avx512};

TEST(ChaChaTest, PublishedBlockFromEveryVariant) {
  // The ChaCha20 block test vector of RFC 8439 (2.3.2): key 00..1f, nonce
  // 00000009 0000004a 00000000, block count 1; its first nonce word is our counter's high half.
  const std::array<std::uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  // The low half is block count 1; the high half is the nonce word 00000009 read little-endian.
  const std::uint64_t counter = 1 | (std::uint64_t{0x09000000} << 32);
  EXPECT_EQ(reference_block(test_input(counter), counter, 20), expected);
  for (Isa isa : kIsas) {
    // Variants the running CPU lacks are skipped.
    if (!supported(isa)) continue;
    SCOPED_TRACE(static_cast<int>(isa));
    std::vector<std::uint32_t> out(kWords);
    blocks_with<20>(isa, test_input(counter), out.data());
    EXPECT_EQ(lane(out, 0), expected);
  }
}

TEST(ChaChaTest, EveryLaneIsTheNextBlockAcrossTheCounterCarry) {
  for (int rounds : {8, 12, 20}) {
    // From 0xfffffffc, the lane at offset 4 carries into word 13. ~2 is 2^64 - 3, so from offset 3
    // the 64-bit counter wraps to 0, and the reference wraps the same way through unsigned
    // addition.
    for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{0xfffffffc}, ~std::uint64_t{2}}) {
      const Input in = test_input(counter);
      for (Isa isa : kIsas) {
        if (!supported(isa)) continue;
        SCOPED_TRACE(testing::Message() << "rounds " << rounds << " counter " << counter
                                        << " isa " << static_cast<int>(isa));
        std::vector<std::uint32_t> out(kWords);
        // blocks_with takes the round count as a template argument, so each count needs its own
        // call.
        if (rounds == 8) blocks_with<8>(isa, in, out.data());
        if (rounds == 12) blocks_with<12>(isa, in, out.data());
        if (rounds == 20) blocks_with<20>(isa, in, out.data());
        for (int b = 0; b < kLanes; ++b) {
          EXPECT_EQ(lane(out, b), reference_block(in, counter + b, rounds)) << "lane " << b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace radaz_ivozo::chacha
