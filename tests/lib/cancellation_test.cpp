/*
 * Tests CancellationToken trees: cancelling a root reaches is_cancelled and the waits of every
 * descendant, cancelling a child leaves its parent and siblings alone, and children made after
 * cancellation start cancelled. It also checks that when cancellation races child creation, every
 * child still ends up cancelled. The waits run as coroutines on the test runtime and are observed
 * through futures with timeouts.
 */
#include "lib/cancellation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/runtime.hpp"

namespace radaz_ivozo {
namespace {

using namespace std::chrono_literals;

// Spawns the token's cancelled() wait on the runtime; the future becomes ready only when that wait
// completes, and get() rethrows anything the wait threw.
std::future<void> wait_for(test_support::Runtime& runtime, const CancellationToken& token) {
  return asio::co_spawn(runtime.node_executor(), token.cancelled(), asio::use_future);
}

TEST(CancellationToken, CancellingTheRootWakesWaitsOnEveryDescendantAcrossThreads) {
  test_support::Runtime runtime;
  CancellationToken root;
  CancellationToken child = root.child_token();
  CancellationToken grandchild = child.child_token();
  CancellationToken sibling = root.child_token();

  std::future<void> waits[] = {wait_for(runtime, child), wait_for(runtime, grandchild), wait_for(runtime, sibling),
                               wait_for(runtime, child)};
  // Still pending after 20 ms, so no wait completes before cancellation; child is awaited twice to
  // show that two waits on one token both wake.
  for (auto& w : waits) EXPECT_EQ(w.wait_for(20ms), std::future_status::timeout);

  root.cancel();  // from the test's thread, not a worker
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    w.get();
  }
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
}

TEST(CancellationToken, CancellingAChildLeavesItsParentAndSiblings) {
  test_support::Runtime runtime;
  CancellationToken root;
  CancellationToken child = root.child_token();
  CancellationToken sibling = root.child_token();
  auto parent_wait = wait_for(runtime, root);
  child.cancel();
  child.cancel();  // idempotent
  // A wait begun after cancel completes, so get() returns instead of blocking.
  wait_for(runtime, child).get();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  EXPECT_EQ(parent_wait.wait_for(20ms), std::future_status::timeout);
  root.cancel();
  EXPECT_EQ(parent_wait.wait_for(5s), std::future_status::ready);
}

TEST(CancellationToken, AWaitOnAnAlreadyCancelledTokenCompletes) {
  test_support::Runtime runtime;
  CancellationToken root;
  root.cancel();
  // Children made after the cancellation are born cancelled.
  CancellationToken late_child = root.child_token();
  EXPECT_TRUE(late_child.is_cancelled());
  auto wait = wait_for(runtime, late_child);
  ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
}

TEST(CancellationToken, ManyChildrenComeAndGoWhileCancellationRacesCreation) {
  test_support::Runtime runtime;
  for (int round = 0; round < 50; ++round) {
    CancellationToken root;
    std::vector<CancellationToken> children;
    // cancel runs on another thread while children are created, so some children are made before
    // it and some after.
    std::thread canceller([&] { root.cancel(); });
    for (int i = 0; i < 50; ++i) children.push_back(root.child_token());
    canceller.join();
    // Whatever the interleaving, every child ends up cancelled.
    for (auto& c : children) ASSERT_TRUE(c.is_cancelled());
  }
}

}  // namespace
}  // namespace radaz_ivozo
