// The number table against a std::map model: random adds and removals of numbers drawn from
// ranges that make long probe runs (consecutive numbers, multiples of the slot count, numbers
// near the int32 ends), through several growths, shrinks and a clear.
#include "engine/storage/table/NumberTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>

namespace vellum {
namespace {

struct TItem {
  explicit TItem(int32_t n) : number(n) {}
  int32_t number;
  int64_t payload = 0;
};

using TTable = TNumberTable<TItem, &TItem::number>;

void ExpectSameAs(const TTable& table, const std::map<int32_t, int64_t>& model) {
  ASSERT_EQ(table.size(), model.size());
  for (const auto& [n, payload] : model) {
    const TItem* item = table.Find(n);
    ASSERT_NE(item, nullptr) << n;
    EXPECT_EQ(item->payload, payload) << n;
  }
  size_t seen = 0;
  table.ForEach([&](const TItem& item) {
    ++seen;
    EXPECT_EQ(model.count(item.number), 1u) << item.number;
  });
  EXPECT_EQ(seen, model.size());
}

TEST(NumberTableTest, RandomAddsAndRemovalsMatchAModel) {
  std::mt19937 random(20261222);
  const auto draw = [&]() -> int32_t {
    switch (random() % 4) {
      case 0:
        return static_cast<int32_t>(random() % 300);  // dense, consecutive
      case 1:
        return static_cast<int32_t>(random() % 40) * 4096;  // same low bits
      case 2:
        return INT32_MAX - static_cast<int32_t>(random() % 20);
      default:
        return INT32_MIN + static_cast<int32_t>(random() % 20);
    }
  };
  TTable table;
  std::map<int32_t, int64_t> model;
  for (int round = 0; round < 2; ++round) {
    for (int step = 0; step < 20000; ++step) {
      const int32_t n = draw();
      if (random() % 3 != 0) {
        auto item = std::make_unique<TItem>(n);
        item->payload = step;
        TItem* added = table.Insert(item);
        if (model.count(n) != 0) {
          EXPECT_EQ(added, nullptr) << n;
          EXPECT_NE(item, nullptr);  // a refused object stays with the caller
        } else {
          ASSERT_NE(added, nullptr) << n;
          model[n] = step;
        }
      } else {
        std::unique_ptr<TItem> removed = table.Remove(n);
        EXPECT_EQ(removed != nullptr, model.erase(n) == 1) << n;
        if (removed != nullptr) {
          EXPECT_EQ(removed->number, n);
        }
      }
      // A removal shifts runs back: check the whole table now and then, not only the number.
      if (step % 997 == 0) ExpectSameAs(table, model);
      // Shrinking places every object again; it must find each one afterwards.
      if (step % 4001 == 0) {
        table.Shrink();
        ExpectSameAs(table, model);
      }
    }
    ExpectSameAs(table, model);
    table.clear();
    model.clear();
    EXPECT_EQ(table.Find(0), nullptr);
  }
}

}  // namespace
}  // namespace vellum
