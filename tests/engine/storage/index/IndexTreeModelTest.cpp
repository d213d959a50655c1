// Randomized model test of the index trees: every index kind takes a long random run of
// inserts, deletes and replaces, mirrored in a std::multimap ordered by the same key
// comparison. After every batch the whole tree is checked against the model; at the end the
// file is flushed, reopened and checked again, then emptied key by key. Range scans are
// checked against the model at every check too.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/storage/table/BcdValue.h"
#include "tests/engine/storage/index/IndexFixture.h"

namespace vellum::testing {
namespace {

using TFill = std::function<void(const TIndexHarness&, std::mt19937&, std::vector<uint8_t>&)>;

// One kind of index to run through the model test. Members are filled by position in ModelCases,
// so their order matters, and the field numbers in the index must exist in the field list.
struct TModelCase {
  const char* name;
  std::vector<TFieldDescriptor> fields;
  TIndexDescriptor index;
  uint16_t languageId;
  int32_t cacheBytes;
  // Work is done in whole batches of 2000, so a figure in between is rounded up: 15000 runs 8
  // batches, or 16000 operations.
  int operations;
  int minDepth;  // levels the tree must reach at its largest
  TFill fill;

  // Makes the test framework print a case by its name when it reports a parameter, instead of
  // dumping the bytes of the struct.
  friend void PrintTo(const TModelCase& c, std::ostream* os) { *os << c.name; }
};

// The length is drawn first and may be 0, so empty texts turn up regularly: about one in 17 for a
// maximum of 16. The alphabet must not be empty, as the index range would then be invalid.
std::string RandomText(std::mt19937& random, int maxLength, const std::string& alphabet) {
  const int length = std::uniform_int_distribution<int>(0, maxLength)(random);
  std::string text;
  for (int i = 0; i < length; ++i)
    text += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
  return text;
}

TIndexDescriptor Index(std::initializer_list<uint16_t> fields, bool unique, uint8_t compression,
                       bool descending = false, bool caseInsensitive = false) {
  TIndexDescriptor index = MakeIndex("ix", fields, unique);
  index.Compression = compression;
  index.Descending = descending ? 1 : 0;
  index.CaseInsensitive = caseInsensitive ? 1 : 0;
  // The direction is set on the index and on each of its key fields alike. A case with mixed
  // directions changes single entries afterwards.
  for (size_t i = 0; i < fields.size(); ++i) index.FieldDescending[i] = descending ? 1 : 0;
  return index;
}

std::vector<TModelCase> ModelCases() {
  std::vector<TModelCase> cases;
  cases.push_back({"UniqueInteger",
                   {MakeField(1, "n", ftvInteger)},
                   Index({1}, true, 0),
                   0,
                   16384,
                   60000,
                   2,
                   [](const TIndexHarness& h, std::mt19937& r, auto& image) {
                     // The default distribution covers 0 up to the largest int32_t, so this case
                     // has no negative values and duplicates are rare.
                     h.SetValue(image, 1, std::uniform_int_distribution<int32_t>()(r));
                   }});
  cases.push_back({"DuplicateInteger",
                   {MakeField(1, "n", ftvInteger)},
                   Index({1}, false, 1),
                   0,
                   1 << 22,
                   60000,
                   2,
                   [](const TIndexHarness& h, std::mt19937& r, auto& image) {
                     if (r() % 50 == 0) return;  // blank
                     // Just 601 values serve tens of thousands of inserts, so long runs of keys
                     // differ only in their auto-increment number, which suits duplicate
                     // compression.
                     h.SetValue(image, 1, std::uniform_int_distribution<int32_t>(-300, 300)(r));
                   }});
  cases.push_back({"CaseInsensitiveTextFull",
                   {MakeField(1, "s", ftvString, 0, 16)},
                   Index({1}, false, 3, false, true),
                   0,
                   1 << 20,
                   60000,
                   2,
                   [](const TIndexHarness& h, std::mt19937& r, auto& image) {
                     // The alphabet holds upper and lower case forms of the same letters, so
                     // different texts often fold to the same key text and the record number
                     // decides their order.
                     h.SetText(image, 1, RandomText(r, 16, "aAbBc\xe9\xc9"));
                   }});
  cases.push_back({"DescendingTextTrailing",
                   {MakeField(1, "s", ftvString, 0, 10)},
                   Index({1}, true, 2, true),
                   0,
                   16384,
                   40000,
                   2,
                   [](const TIndexHarness& h, std::mt19937& r, auto& image) {
                     // Short texts repeat often, the empty one above all, so this unique index
                     // regularly meets a key it already has and takes the refusal path of the
                     // test.
                     h.SetText(image, 1, RandomText(r, 10, "abcdefgh"));
                   }});
  cases.push_back({"UniqueFloatFull",
                   {MakeField(1, "f", ftvFloat)},
                   Index({1}, true, 3),
                   0,
                   1 << 20,
                   40000,
                   2,
                   [](const TIndexHarness& h, std::mt19937& r, auto& image) {
                     double value = std::uniform_real_distribution<double>(-1e6, 1e6)(r);
                     // A third of the values become whole numbers. Below 2^20 these leave the low
                     // 33 bits of a double zero, so positive ones key with at least four trailing
                     // zero bytes for the compression to drop.
                     if (r() % 3 == 0) value = static_cast<double>(static_cast<int>(value));
                     h.SetValue(image, 1, value);
                   }});
  {
    // An ascending index with one descending field: the field's segment is inverted.
    TIndexDescriptor index = Index({1, 2}, false, 0);
    index.FieldDescending[1] = 1;
    cases.push_back({"MixedDirections",
                     {MakeField(1, "a", ftvSmallInt), MakeField(2, "b", ftvString, 0, 6)},
                     index,
                     0,
                     16384,
                     40000,
                     2,
                     [](const TIndexHarness& h, std::mt19937& r, auto& image) {
                       // The subtraction wraps in unsigned arithmetic and the cast brings it back
                       // to a signed value: a remainder of 5 gives -15. The range is -20 to 19.
                       h.SetValue(image, 1, static_cast<int16_t>(r() % 40 - 20));
                       h.SetText(image, 2, RandomText(r, 6, "xyz"));
                     }});
  }
  cases.push_back({"GermanCaseInsensitive",
                   {MakeField(1, "s", ftvString, 0, 12)},
                   Index({1}, false, 1, false, true),
                   1031,
                   1 << 20,
                   15000,
                   2,
                   [](const TIndexHarness& h, std::mt19937& r, auto& image) {
                     // Language 1031 selects the locale comparison, so byte order cannot be used
                     // to sort these keys. The umlauts, case pairs and hyphen are characters where
                     // the two orders may part.
                     h.SetText(image, 1, RandomText(r, 12, "aAo\xf6\xd6sz-"));
                   }});
  cases.push_back({"BcdAndLargeIntFull",
                   {MakeField(1, "m", ftvBcd), MakeField(2, "l", ftvLargeInt)},
                   Index({1, 2}, false, 3),
                   0,
                   1 << 20,
                   20000,
                   2,
                   [](const TIndexHarness& h, std::mt19937& r, auto& image) {
                     uint8_t bcd[kBcdStoredLength];
                     // The cast comes before the subtraction so that amounts below zero stay
                     // negative. They run from -1000 to 999 ten-thousandths.
                     CurrencyToBcd(static_cast<int64_t>(r() % 2000) - 1000, bcd);
                     h.Set(image, 1, bcd, sizeof(bcd));
                     // The shift leaves the low 20 bits zero, so every value has at least two zero
                     // bytes at its low end.
                     h.SetValue(image, 2, static_cast<int64_t>(r()) << 20);
                   }});
  // Wide keys make small fan-outs, so branch pages split, merge and redistribute on every
  // level: 32 entries a page here, 7 at the longest key the engine allows.
  cases.push_back({"WideText",
                   {MakeField(1, "s", ftvString, 0, 120)},
                   Index({1}, true, 0),
                   0,
                   16384,
                   30000,
                   3,
                   [](const TIndexHarness& h, std::mt19937& r, auto& image) {
                     // A key is 1 null byte, 120 text bytes and a terminator, 122 in all. With a
                     // 4-byte pointer that makes 126, and 4083 / 126 gives the 32 entries a page.
                     h.SetText(image, 1, RandomText(r, 120, "abcdefghijklmnopqrstuvwxyz"));
                   }});
  cases.push_back({"LongestKeys",
                   {MakeField(1, "a", ftvString, 0, 250), MakeField(2, "b", ftvString, 0, 250),
                    MakeField(3, "c", ftvSmallInt)},
                   Index({1, 2, 3}, false, 0),
                   0,
                   1 << 20,
                   20000,
                   5,
                   [](const TIndexHarness& h, std::mt19937& r, auto& image) {
                     // The first field has only 15 possible texts, so comparisons mostly run on
                     // into the long second one. The key is 252 + 252 + 3 + 4 = 511 bytes; with
                     // the pointer 515, so 7 entries fit a page.
                     h.SetText(image, 1, RandomText(r, 3, "ab"));
                     h.SetText(image, 2, RandomText(r, 250, "ab"));
                     h.SetValue(image, 3, static_cast<int16_t>(r() % 5));
                   }});
  return cases;
}

class IndexModelTest : public IndexTest, public ::testing::WithParamInterface<TModelCase> {};

// Tree and model get the same operations, and each lookup, scan and full check must agree between
// them. The cursor is shared by all steps, and the keys come from the harness, so both sides hold
// identical key bytes.
TEST_P(IndexModelTest, RandomRunMatchesModel) {
  const TModelCase& c = GetParam();
  TIndexHarness h(std::string("Memory/model_") + c.name + ".IDX", c.fields, c.index, c.languageId,
                  c.cacheBytes);
  // The model's comparator keeps this reference for the whole test, so the cursor must outlive the
  // model and its layout must not change while the model holds keys.
  const TKeyLayout& layout = h.cursor.Layout;
  const int k = h.KeyLength();
  auto less = [&layout, k](const std::string& a, const std::string& b) {
    return CompareKeys(layout, TIndexHarness::Bytes(a), TIndexHarness::Bytes(b), k) < 0;
  };
  // Ordering by CompareKeys instead of by string matters for locale keys and reversed fields;
  // plain string order would list the expected entries in another sequence than the tree.
  std::multimap<std::string, int32_t, decltype(less)> model(less);
  // Holds exactly the model's keys, in no particular order. Every insert, delete and replace must
  // update both, or a later pick would look for a key the model has lost.
  std::vector<std::string> alive;  // keys in the index, for picking one at random
  // The fixed seed makes a failing run repeatable, and adding the key length varies the sequence
  // between cases whose keys differ in length. Any extra draw, also inside the scans, shifts
  // everything after it.
  std::mt19937 random(20261222u + static_cast<uint32_t>(k));
  int32_t nextAutoInc = 1;

  auto expected = [&] {
    std::vector<TEntry> entries;
    for (const auto& [key, record] : model) entries.push_back({key, record});
    return entries;
  };
  // Draws field values through the case's fill and returns the finished key. In a unique index the
  // number is not part of an ordinary key, so two calls may return the same key there.
  auto newKey = [&](int32_t autoInc) {
    std::vector<uint8_t> image = h.NewImage(autoInc);
    c.fill(h, random, image);
    return h.Key(image);
  };
  // Range scans read leaves from the cache or straight from their stored bytes: each must
  // give the model's keys between its bounds, in order. Bounds are keys in the index or new
  // ones, compared over the whole key or a leading part of it.
  class TCollector : public TKeyVisitor {
   public:
    explicit TCollector(int k) : k_(k) {}
    void Visit(const uint8_t* key, int32_t pointer) override {
      // The key is copied out with an explicit length, because keys contain zero bytes that would
      // end a C string early.
      got.push_back({std::string(reinterpret_cast<const char*>(key), k_), pointer});
    }
    std::vector<TEntry> got;

   private:
    int k_;
  };
  auto checkScans = [&](const char* when) {
    // The second half of the scans runs with the cache cut to two pages, so that nearly every
    // leaf they pass is read from its stored bytes.
    const int32_t cacheBytes = h.owner.cacheBytes;
    for (int i = 0; i < 12; ++i) {
      if (i == 6) {
        // Pages are written out before the cache is cut, so that the stored bytes the following
        // scans read are the current ones.
        h.file->FlushPages(false);
        h.owner.cacheBytes = 16384;
        h.file->TrimCaches();
      }
      auto bound = [&] {
        // Half of the bounds are live keys, which tests that the ends are included. The others
        // carry a number a million past the next one, which no record of this run reaches.
        return !alive.empty() && random() % 2 == 0 ? alive[random() % alive.size()]
                                                   : newKey(nextAutoInc + 1000000);
      };
      std::string low = bound();
      std::string high = bound();
      // Scans 2, 5, 8 and 11 compare only the front half of the key, so both cache settings get
      // two of them. A 9-byte key is compared over 4 bytes.
      const int n = i % 3 == 2 ? std::max(1, k / 2) : k;
      // The bounds are ordered over the same n bytes the scan uses; ordering them over the whole
      // key could swap bounds that are equal in the compared part.
      if (CompareKeys(layout, TIndexHarness::Bytes(low), TIndexHarness::Bytes(high), n) > 0)
        std::swap(low, high);
      std::vector<TEntry> want;
      // The expected result comes from testing every model entry against both bounds, inclusive at
      // each end, without relying on any tree search.
      for (const auto& [key, record] : model)
        if (CompareKeys(layout, TIndexHarness::Bytes(key), TIndexHarness::Bytes(low), n) >= 0 &&
            CompareKeys(layout, TIndexHarness::Bytes(key), TIndexHarness::Bytes(high), n) <= 0)
          want.push_back({key, record});
      TCollector collector(k);
      ASSERT_TRUE(h.file->ScanKeys(h.cursor, TIndexHarness::Bytes(low), TIndexHarness::Bytes(high),
                                   n, collector));
      // The sizes must match before the loop below, which indexes both lists with the same
      // position.
      ASSERT_EQ(want.size(), collector.got.size()) << c.name << " " << when << " scan " << i;
      for (size_t j = 0; j < want.size(); ++j) {
        ASSERT_EQ(want[j].key, collector.got[j].key) << c.name << " " << when << " key " << j;
        ASSERT_EQ(want[j].record, collector.got[j].record) << c.name << " " << when;
      }
    }
    // The case's own cache size is put back before the next batch, so the operations run under the
    // setting the case asks for.
    h.owner.cacheBytes = cacheBytes;
    h.file->TrimCaches();
  };
  auto check = [&](const char* when) {
    // The step grows with the tree to limit the work of a check: 3000 keys give 20, and anything
    // under 300 gives 1. The lower bound keeps it from being 0 for small trees.
    const size_t step = std::max<size_t>(1, model.size() / 150);
    const std::string fault = CheckTree(*h.file, h.cursor, expected(), step);
    ASSERT_EQ("", fault) << c.name << " " << when << " with " << model.size() << " keys";
    checkScans(when);
  };
  // Fills the gap with the last key, which avoids shifting the vector. The slot is overwritten, so
  // callers must finish with alive[at] or copy it first.
  auto removeAlive = [&](size_t at) {
    alive[at] = alive.back();
    alive.pop_back();
  };

  const int batch = 2000;
  int peakDepth = 0;
  for (int done = 0; done < c.operations; done += batch) {
    // Insert-heavy first, then balanced, so the tree grows deep and shrinks through merges.
    const int insertPercent = done < c.operations / 2 ? 70 : 45;
    for (int op = 0; op < batch; ++op) {
      const int roll = static_cast<int>(random() % 100);
      // The first half inserts on 70 rolls in 100, deletes on 22 and replaces on 8; the second
      // half has 45, 47 and 8, so deletes slightly outweigh inserts. An empty index can only take
      // an insert.
      if (alive.empty() || roll < insertPercent) {
        // A number is used up even when the key is then refused as a duplicate, so no two inserted
        // records share one.
        const int32_t record = nextAutoInc++;
        const std::string key = newKey(record);
        const bool present = model.count(key) > 0;
        // The lookup is checked for absent keys as well as present ones, before the insert changes
        // the tree.
        ASSERT_EQ(present, h.file->FindKey(h.cursor, TIndexHarness::Bytes(key)));
        if (c.index.Unique != 0 && present) {
          ASSERT_TRUE(h.file->KeyExists(h.cursor, TIndexHarness::Bytes(key)));
          continue;  // the cursor refuses a duplicate of a unique index
        }
        h.file->InsertKey(h.cursor, TIndexHarness::Bytes(key), record);
        model.emplace(key, record);
        alive.push_back(key);
      } else if (roll < 92) {
        const size_t at = random() % alive.size();
        // A copy is needed, because removeAlive puts another key into this slot.
        const std::string key = alive[at];
        ASSERT_TRUE(h.file->FindKey(h.cursor, TIndexHarness::Bytes(key)));
        h.file->DeleteKey(h.cursor, TIndexHarness::Bytes(key));
        // Erasing through find removes one entry; erasing by key would remove every entry that
        // compares equal.
        model.erase(model.find(key));
        removeAlive(at);
      } else {
        const size_t at = random() % alive.size();
        const std::string oldKey = alive[at];
        const int32_t record = model.find(oldKey)->second;
        // The record keeps its auto-increment number (the end of a non-unique key); only its
        // field values change.
        const int32_t autoInc = c.index.Unique != 0
                                    ? nextAutoInc++
                                    : DecodeInt32Key(TIndexHarness::Bytes(oldKey) + k - 4);
        // For a non-unique index the draw may repeat the old values, and with the same number the
        // new key equals the old one. Replacing a key by itself is therefore part of the run.
        const std::string key = newKey(autoInc);
        // A unique index skips a key that is already present, the old key itself included, and the
        // operation counts as done.
        if (c.index.Unique != 0 && model.count(key) > 0) continue;
        h.file->ReplaceKey(h.cursor, TIndexHarness::Bytes(oldKey), TIndexHarness::Bytes(key),
                           record);
        model.erase(model.find(oldKey));
        model.emplace(key, record);
        alive[at] = key;
      }
    }
    check("after a batch");
    // The depth is sampled after every batch because the second half may shrink the tree, so its
    // final depth could miss the minimum it had reached.
    peakDepth = std::max(peakDepth, TreeDepth(*h.file, h.slot));
  }
  EXPECT_GE(peakDepth, c.minDepth) << "the run did not grow the tree enough to test it";

  h.Reopen();
  // The model stayed in memory while the file was closed, so this check shows that what was
  // written is the complete tree.
  check("after reopening");

  const int32_t pagesBefore = h.file->NextPageNumber();
  while (!alive.empty()) {
    // The second condition ends the last batch early, when fewer than 2000 keys are left.
    for (int op = 0; op < batch && !alive.empty(); ++op) {
      const size_t at = random() % alive.size();
      h.file->DeleteKey(h.cursor, TIndexHarness::Bytes(alive[at]));
      // The model entry goes first, while alive[at] still names the deleted key.
      model.erase(model.find(alive[at]));
      removeAlive(at);
    }
    check("while emptying");
  }
  EXPECT_EQ(0, h.file->RootPageNumber(h.slot));
  // If the next page number was 40 before emptying, 39 pages must now be on the free list. The
  // line after it requires that the deletes extended the file by no page.
  EXPECT_EQ(pagesBefore - 1, h.FreeListLength());
  EXPECT_EQ(pagesBefore, h.file->NextPageNumber());
}

// The case name becomes part of the test name, so each must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Kinds, IndexModelTest, ::testing::ValuesIn(ModelCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellum::testing
