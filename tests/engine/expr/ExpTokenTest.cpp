/*
 * Drives the pool of expression nodes through taking and giving back, on private pools and on the
 * process-wide one, and checks that trees built from pooled nodes return what they took. Two
 * counts are the measure: a node taken is outstanding, and a node given back is either kept idle,
 * up to kMaxIdle, or destroyed. The process-wide pool is shared with whatever ran earlier in the
 * process, so its tests note the outstanding count first and compare with it at the end. The last
 * test follows the value buffer of a single node as it grows.
 */
#include "engine/expr/ExpToken.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

namespace vellum {
namespace {

TEST(ExpTokenStack, KeepsAtMost256IdleNodes) {
  TExpTokenStack pool;
  std::vector<TExpToken*> nodes;
  for (int i = 0; i < 300; ++i) nodes.push_back(pool.AcquireNode());
  EXPECT_EQ(pool.OutstandingCount(), 300u);
  EXPECT_EQ(pool.IdleCount(), 0u);
  // The loop variable is a reference because ReleaseNode sets the caller's pointer to null. Of the
  // 300 nodes the first 256 are kept idle and the other 44 are destroyed.
  for (TExpToken*& node : nodes) {
    pool.ReleaseNode(node);
    EXPECT_EQ(node, nullptr);
    EXPECT_LE(pool.IdleCount(), TExpTokenStack::kMaxIdle);
  }
  EXPECT_EQ(pool.IdleCount(), 256u);
  EXPECT_EQ(pool.OutstandingCount(), 0u);
}

TEST(ExpTokenStack, ReusesTheLastIdleNodeCleared) {
  TExpTokenStack pool;
  TExpToken* node = pool.AcquireNode();
  // Kept apart because ReleaseNode clears node itself, and the address is needed to recognise the
  // same object later.
  TExpToken* const address = node;
  node->Text = "x";
  node->NodeKind = nkFunction;
  node->OpCode = opTextSearch;
  node->DataType = 4;
  node->IsNull = node->IsParameter = node->WasText = node->IgnoreCase = true;
  // 200 characters still fit the initial 256 bytes; a grown buffer would get the node destroyed
  // instead of kept.
  node->SetStringValue(std::string(200, 'v'));
  EXPECT_EQ(node->Value.size(), 256u);
  node->CorrelationName = node->ColumnName = "t";
  node->FieldNumber = 3;
  node->CompareLength = 2;
  node->Depth = 7;
  pool.ReleaseNode(node);

  TExpToken* again = pool.AcquireNode();
  ASSERT_EQ(again, address);
  EXPECT_TRUE(again->Text.empty());
  EXPECT_EQ(again->NodeKind, nkNone);
  EXPECT_EQ(again->OpCode, opNone);
  EXPECT_EQ(again->DataType, 0);
  EXPECT_FALSE(again->IsNull || again->IsParameter || again->WasText || again->IgnoreCase);
  EXPECT_EQ(again->ValueSize, 0);
  // The buffer stays allocated at 256 bytes, but nothing of the old value may remain in it.
  EXPECT_EQ(again->Value, std::vector<uint8_t>(256, 0));
  EXPECT_TRUE(again->CorrelationName.empty() && again->ColumnName.empty());
  EXPECT_EQ(again->FieldNumber, 0);
  EXPECT_EQ(again->CompareLength, 0);
  EXPECT_EQ(again->Depth, 0u);
  pool.ReleaseNode(again);
}

TEST(ExpTokenStack, DestroysNodesThatGrewLargeBuffers) {
  TExpTokenStack pool;
  std::vector<TExpToken*> nodes;
  for (int i = 0; i < 4; ++i) nodes.push_back(pool.AcquireNode());
  nodes[0]->SetStringValue(std::string(1000, 'v'));
  nodes[1]->Text.assign(10000, 't');
  // Clearing a vector keeps its capacity, so this node has no arguments and yet holds a large
  // block. The pool has to judge by capacity, not by size.
  nodes[2]->Arguments.resize(1000);
  nodes[2]->Arguments.clear();
  for (TExpToken*& node : nodes) pool.ReleaseNode(node);
  // Only nodes[3], which was never enlarged, is kept.
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(pool.OutstandingCount(), 0u);
}

TEST(ExpTokenStack, IsSafeAcrossThreads) {
  TExpTokenStack pool;
  constexpr int kThreads = 8;
  // Every round all threads hold 100 nodes at once before any gives them back, so 800 are
  // out together and the pool must fill up to its limit and not past it.
  std::barrier allHolding(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &allHolding] {
      std::vector<TExpToken*> held;
      for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 100; ++i) held.push_back(pool.AcquireNode());
        allHolding.arrive_and_wait();
        for (TExpToken*& node : held) pool.ReleaseNode(node);
        held.clear();
        // The second wait lets all releases finish before the next round takes nodes, so the
        // rounds do not overlap.
        allHolding.arrive_and_wait();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(pool.OutstandingCount(), 0u);
  EXPECT_EQ(pool.IdleCount(), 256u);
}

TEST(ExpTokenStack, TheProcessPoolKeepsNodesPerThreadWithinTheLimit) {
  TExpTokenStack& pool = ExpTokenStack();
  const size_t before = pool.OutstandingCount();
  // Take every idle node there is (this thread's own and the shared list's), so the counts
  // below start from none idle.
  std::vector<TExpToken*> drained;
  // Twenty more than the limit, so even a full pool is emptied.
  for (size_t i = 0; i < TExpTokenStack::kMaxIdle + 20; ++i) drained.push_back(pool.AcquireNode());
  ASSERT_EQ(pool.IdleCount(), 0u);

  // A thread's own idle nodes count among the idle ones while it runs and go with it.
  std::thread([&pool] {
    std::vector<TExpToken*> held;
    for (int i = 0; i < 10; ++i) held.push_back(pool.AcquireNode());
    for (TExpToken*& node : held) pool.ReleaseNode(node);
    EXPECT_EQ(pool.IdleCount(), 10u);
  }).join();
  EXPECT_EQ(pool.IdleCount(), 0u);

  // Many threads taking and giving at once never keep more than the limit idle.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool] {
      std::vector<TExpToken*> held;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 40; ++i) held.push_back(pool.AcquireNode());
        for (TExpToken*& node : held) pool.ReleaseNode(node);
        held.clear();
        EXPECT_LE(pool.IdleCount(), TExpTokenStack::kMaxIdle);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(pool.IdleCount(), TExpTokenStack::kMaxIdle);  // what they left on the shared list
  // 276 nodes go back where 256 may stay, which fills the pool exactly to its limit.
  for (TExpToken*& node : drained) pool.ReleaseNode(node);
  EXPECT_EQ(pool.IdleCount(), TExpTokenStack::kMaxIdle);
  EXPECT_EQ(pool.OutstandingCount(), before);
}

TEST(ExpressionTree, FreesTreesOfAnyDepthWithoutRecursion) {
  const size_t before = ExpTokenStack().OutstandingCount();
  // A million-node chain, far deeper than any stack could recurse.
  TExpToken* root = AcquireNode();
  TExpToken* last = root;
  // Even steps link through Left; odd steps link through Right and add an argument leaf. With the
  // root that makes 1 + 1,000,000 + 500,000 nodes, so all three kinds of child link are covered.
  for (int i = 0; i < 1000000; ++i) {
    TExpToken* next = AcquireNode();
    if (i % 2 == 0) {
      last->Left = next;
    } else {
      last->Arguments.push_back(AcquireNode());
      last->Right = next;
    }
    last = next;
  }
  EXPECT_GT(ExpTokenStack().OutstandingCount(), before + 1000000);
  FreeExpressionTree(root);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(ExpTokenStack().OutstandingCount(), before);
  EXPECT_LE(ExpTokenStack().IdleCount(), TExpTokenStack::kMaxIdle);
}

TEST(ExpToken, ValueBufferGrowsIn256ByteSteps) {
  TExpTokenPtr node = NewExpToken();
  EXPECT_EQ(node->Value.size(), 256u);
  // The terminating zero counts: 255 characters take 256 bytes and still fit, while 256 characters
  // take 257 and push the buffer to 512.
  node->SetStringValue(std::string(255, 'a'));
  EXPECT_EQ(node->Value.size(), 256u);
  EXPECT_EQ(node->ValueSize, 256);
  node->SetStringValue(std::string(256, 'a'));
  EXPECT_EQ(node->Value.size(), 512u);
  node->SetValue<double>(2.5);
  EXPECT_EQ(node->ValueSize, 8);
  EXPECT_EQ(node->ValueAs<double>(), 2.5);
}

}  // namespace
}  // namespace vellum
