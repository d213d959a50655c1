/*
 * Checks the filters of a table cursor by getting each answer in two ways: as the visible set that
 * TCursorFilters builds with the help of indexes, and by evaluating the filter trees on stored
 * record images. A fixture owns the table and the filters over it; tests post rows, add filters
 * and compare Visible() with Expected(). Random filters search for differences, while fixed rows
 * pin down how an answer was reached, through the optimisation level and the count of records
 * read. Changing rows or a range does not itself update the visible set, so tests report the
 * change, recompute or add a filter afterwards.
 */
#include "engine/expr/Filter.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "FilterTestTable.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {
namespace {

using namespace vellum::filtertest;

// Owns one table and the filters built over it. A test must call MakeTable() before it uses
// either, because both pointers start out empty.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { StartFileList(); }
  // The filters work on the table, and the table holds an index file, so they go in that order and
  // before the file list is stopped.
  void TearDown() override {
    filters_.reset();
    table_.reset();
    StopFileList();
  }

  // Replaces the table and its filters. The new table uses the same index file name as the old
  // one, so the old pair is released first; filter handles from before the call are no longer
  // valid.
  void MakeTable(bool withIndexes = true, uint16_t languageId = 0) {
    filters_.reset();
    table_.reset();  // its in-memory index file goes with it
    // Texts of up to 200 characters, so that a word can pass the 61-character limit.
    table_ = std::make_unique<TFilterTestTable>("FILTERS.IDX", withIndexes, 16384, languageId, 200);
    filters_ = std::make_unique<TCursorFilters>(*table_);
  }

  // A filter as the data set adds one for its filter text, switched on.
  TFilter* Filter(std::string_view text, bool ignoreCase = false) {
    TFilterSource source;
    source.text = text;
    source.ignoreCase = ignoreCase;
    source.useComplement = true;
    source.estimate = true;
    source.ownsTree = true;
    TFilter* f = filters_->AddFilter(source);
    // Activation computes the visible set at once, so settings, ranges and read counters must be
    // in place before this helper is called.
    filters_->ActivateFilter(f);
    return f;
  }

  // Turns the bitmap into an ordered set of record numbers, which start at 1, and checks the
  // separate count against it. Call it only while a filter or a range is active: with neither, the
  // bitmap has size 0 although VisibleCount() gives the live records, and the check would fail.
  std::set<int32_t> Visible() const {
    std::set<int32_t> out;
    const TRecordsBitmap& set = filters_->VisibleSet();
    for (int32_t r = 1; r <= set.Size(); ++r)
      if (set.IsIncluded(r)) out.insert(r);
    EXPECT_EQ(filters_->VisibleCount(), int32_t(out.size()));
    return out;
  }

  // The records that pass every active filter, evaluated record by record.
  std::set<int32_t> Expected() {
    // The reference answer: it takes images straight from the table, so it uses no index and adds
    // nothing to the read counter. Ranges are not applied here; a test that sets one has to narrow
    // the result itself.
    std::set<int32_t> out;
    for (int32_t r = 1; r <= table_->RecordSlots(); ++r) {
      if (!table_->Live(r)) continue;
      bool pass = true;
      for (size_t i = 0; i < filters_->FilterCount() && pass; ++i) {
        TFilter* f = filters_->FilterAt(i);
        // Inactive filters must not narrow the reference set, since they have no part in the
        // visible set either.
        if (!f->Active()) continue;
        pass = FilterPassesRecord(*filters_, *f, f->Tree(), table_->ImageOf(r).data(), r);
      }
      if (pass) out.insert(r);
    }
    return out;
  }

  static std::string Message(const EVellumEngineError& e) { return e.what(); }

  std::unique_ptr<TFilterTestTable> table_;
  std::unique_ptr<TCursorFilters> filters_;
};

// ---- Random filters: the optimised visible set equals the record-by-record set ----

const std::vector<std::string> kNames = {"apple",  "Apple", "APPLE",  "ab",  "abc", "Abd",
                                         "banana", "band",  "cherry", "zed", ""};
// The words of the records' texts: plain words, stop words in any case, words that begin as a
// stop word does, a word past the 61-character limit, words with characters from 128 up, words
// with characters that splitting drops (the apostrophe, byte 255), digits and the underscore.
const std::string kLongWord(70, 'l');
// The last literal is written in two pieces because a hex escape takes in all hex digits that
// follow it: with the "e" attached it would be read as part of the number.
const std::vector<std::string> kVocabulary = {"apple",
                                              "pear",
                                              "plum",
                                              "grape",
                                              "melon",
                                              "kiwi",
                                              "lime",
                                              "fig",
                                              "date",
                                              "the",
                                              "And",
                                              "AN",
                                              "a",
                                              "of",
                                              "WHICH",
                                              "android",
                                              "Another",
                                              "theory",
                                              "island",
                                              "often",
                                              "wasp",
                                              kLongWord,
                                              "caf\xE9",
                                              "CAF\xC9",
                                              "na\xEFve",
                                              "don't",
                                              "5pm",
                                              "snake_case",
                                              "x\xFFy",
                                              "\xFEorn",
                                              "stra\xDF"
                                              "e"};

// Search texts of every kind the word index must answer as the test does, or leave to it.
struct TSearchTextGenerator {
  // Shared with the caller, so one seed fixes the table, the filters and the search texts
  // together.
  std::mt19937& rng;

  template <size_t N>
  const char* Pick(const char* const (&items)[N]) {
    return items[rng() % N];
  }
  // Raises about a third of the letters a to z. Bytes from 128 up stay as they are, so their case
  // varies only through the spellings listed in the tables.
  std::string MixCase(std::string word) {
    for (char& c : word)
      if (rng() % 3 == 0 && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return word;
  }

  // Draws one of twelve cases, three of which take a vocabulary word. The others aim at places
  // where word keys and the test on a record could part: stop words, prefixes, the length limit,
  // high bytes, dropped characters, empty words and stars.
  std::string Word() {
    switch (rng() % 12) {
      case 0:
      case 1:
      case 2:
        return MixCase(kVocabulary[rng() % kVocabulary.size()]);
      case 3: {  // stop words
        static const char* const stop[] = {"the", "AND", "an", "A", "which", "Of", "will"};
        return Pick(stop);
      }
      case 4: {  // prefixes that begin a stop word
        static const char* const prefixes[] = {"a*", "an*", "AN*", "th*", "wh*", "o*", "i*", "w*"};
        return Pick(prefixes);
      }
      case 5: {  // prefixes of the texts' words
        const std::string& word = kVocabulary[rng() % kVocabulary.size()];
        // Keeps one to four leading characters, or fewer for a shorter word: "fig" gives "f*",
        // "fi*" or "fig*". The vocabulary has no empty word, so the modulus cannot be zero.
        return MixCase(word.substr(0, 1 + rng() % std::min<size_t>(word.size(), 4))) + "*";
      }
      case 6: {  // about the 61-character limit, with and without "*"
        // The texts hold a word of 70 letters, so these lengths fall below, at and above the limit
        // at which both sides cut a word.
        static const int lengths[] = {60, 61, 62, 70, 100};
        return std::string(size_t(lengths[rng() % 5]), rng() % 2 ? 'l' : 'L') +
               (rng() % 2 ? "*" : "");
      }
      case 7: {  // characters from 128 up
        static const char* const high[] = {"caf\xE9",
                                           "CAF\xC9",
                                           "caf\xC9*",
                                           "na\xCFVE",
                                           "\xDEORN",
                                           "\xFE*",
                                           "\xE9t\xE9",
                                           "STRASSE",
                                           "stra\xDF"
                                           "e",
                                           "cafe"};
        return Pick(high);
      }
      case 8: {  // dropped characters
        static const char* const dropped[] = {"don't", "DONT", "do'n't", "x\xFFy", "XY", "'"};
        return Pick(dropped);
      }
      case 9: {  // no word at all
        static const char* const none[] = {"", ",", ".-;", "  ", "<=>"};
        return Pick(none);
      }
      case 10: {  // stars
        static const char* const stars[] = {"*", "**", "*apple", "ap*le", "pear**"};
        return Pick(stars);
      }
      default:
        // No vocabulary word is "zebra", so this word finds nothing and empties the answer of a
        // search that needs all its words.
        return MixCase("zebra");
    }
  }

  std::string Text() {
    static const char* const separators[] = {" ", "  ", ", ", "-", "+", "."};
    // One text in fifty has 200 words, to cover long searches with many repeats; the others have
    // one to three.
    const int words = rng() % 50 == 0 ? 200 : 1 + int(rng() % 3);
    std::string text = Word();
    for (int i = 1; i < words; ++i) text += Pick(separators) + Word();
    return text;
  }
};

// Puts the search text between double quotes as it stands, so it must not contain a double quote
// itself. An apostrophe, as in "don't", is fine here.
std::string TextSearchFilter(const std::string& searchText) {
  return "TEXTSEARCH(\"" + searchText + "\" IN words)";
}

// Builds random filter texts over the test table's columns. Some conditions can be answered from
// an index, others cannot, and Expression() nests them so that both kinds meet under AND, OR and
// NOT.
struct TFilterGenerator {
  std::mt19937& rng;

  // Both bounds are included: Int(0, 3) gives 0, 1, 2 or 3. Low must not exceed high.
  int Int(int low, int high) { return low + int(rng() % unsigned(high - low + 1)); }
  // Stored num values run from 0 to 20, so -2 to 22 also yields conditions that lie just outside
  // the data and match nothing or all values.
  std::string Num() { return std::to_string(Int(-2, 22)); }
  std::string Quote(const std::string& s) { return "'" + s + "'"; }
  std::string Op() {
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    return ops[rng() % 6];
  }

  // One condition without AND, OR or NOT around it. The cases cover each comparison with the
  // column on either side, lists, intervals, patterns, NULL tests, text searches and conditions
  // that need the record itself.
  std::string Atom() {
    switch (rng() % 17) {
      case 0:
        return "num " + Op() + " " + Num();
      case 1:
        return Num() + " " + Op() + " num";
      case 2: {
        std::string list = Num();
        // Adds up to three more numbers, so a list has one to four entries and may repeat a value;
        // a repeat must not count a record twice.
        for (int i = Int(0, 3); i > 0; --i) list += ", " + Num();
        return std::string(rng() % 2 ? "num IN (" : "num NOT IN (") + list + ")";
      }
      case 3:
        return std::string(rng() % 2 ? "num BETWEEN " : "num NOT BETWEEN ") + Num() + " AND " +
               Num();
      case 4:
        // Leaves out the last entry, the empty name, since rows with that name are stored as
        // blank.
        return "name " + Op() + " " + Quote(kNames[rng() % (kNames.size() - 1)]);
      case 5:
        // Takes one or two characters from a random place: position 1 and length 2 give 'Ab*'. At
        // the last position substr() stops at the end and gives 'z*'.
        return "name = " + Quote(std::string("aAbBcz").substr(rng() % 6, 1 + rng() % 2) + "*");
      case 6:
        return "name LIKE " + Quote(std::string("aAbc").substr(rng() % 4, 1) + "%");
      case 7:
        return "name LIKE '%" + std::string("aen").substr(rng() % 3, 1) + "%'";
      case 8:
        return std::string("name IS ") + (rng() % 2 ? "NULL" : "NOT NULL");
      case 9:
        return std::string("num IS ") + (rng() % 2 ? "NULL" : "NOT NULL");
      case 10:
        return TextSearchFilter(TSearchTextGenerator{rng}.Text());
      case 11:
        return "id " + Op() + " " + std::to_string(Int(0, 1200));
      case 12:
        // The column extra has no index, so this condition has to be tested on records.
        return "extra " + Op() + " " + Num();
      case 13:
        return "(num + extra) > " + Num();
      case 14:
        // The column holds whole numbers, so num = 5.5 is true for no record. An index lookup that
        // rounded the constant to 5 or 6 would differ from the test on the record.
        return "num = " + Num() + ".5";
      case 15:
        return "name IN ('apple', 'band', 'ab')";
      default:
        return "num >= -100";  // every value: demoted
    }
  }

  // Nests at most depth levels, so depth 3 gives at most eight conditions. A third of the calls
  // above depth 0 stop early, which mixes shallow and deep trees. The parentheses make the
  // grouping independent of operator precedence.
  std::string Expression(int depth) {
    if (depth == 0 || rng() % 3 == 0) return Atom();
    switch (rng() % 3) {
      case 0:
        return "(" + Expression(depth - 1) + " AND " + Expression(depth - 1) + ")";
      case 1:
        return "(" + Expression(depth - 1) + " OR " + Expression(depth - 1) + ")";
      default:
        return "NOT (" + Expression(depth - 1) + ")";
    }
  }
};

// Fills an empty table: the deletions below take 1 to count as record numbers, which holds only if
// no record was posted before.
void FillRandomTable(TFilterTestTable& table, std::mt19937& rng, int count) {
  for (int i = 0; i < count; ++i) {
    TRow row;
    // Steps of 7 modulo 1,201, which share no factor, mix the order of ids without repeats: i =
    // 171 gives 1197 and i = 172 gives 3. Repeats would clash in the unique primary index.
    row.id = int32_t(i * 7 % 1201);  // unique below 1,201 records
    row.numNull = rng() % 10 == 0;
    row.num = int32_t(rng() % 21);
    row.name = kNames[rng() % kNames.size()];
    static const char* const separators[] = {" ", ", ", "-", "."};
    // Zero to four words, each followed by a separator. Several long words can exceed the field
    // size, in which case the table cuts the text as it builds the image.
    for (int w = int(rng() % 5); w > 0; --w)
      row.words += kVocabulary[rng() % kVocabulary.size()] + separators[rng() % 4];
    if (rng() % 20 == 0) row.words = ", - .";  // a text without a word
    row.extra = int32_t(rng() % 21) - 5;
    table.Post(row);
  }
  for (int i = 0; i < count / 10; ++i) {
    const int32_t r = int32_t(1 + rng() % uint32_t(count));
    // The same number can be drawn twice, and a record's keys can be removed only once. Slightly
    // fewer than a tenth may therefore be deleted.
    if (table.Live(r)) table.Delete(r);
  }
}

class FilterEquivalenceTest : public FilterTest, public ::testing::WithParamInterface<uint16_t> {};

// Under language 0 keys compare as bytes; under English (USA) as locale texts.
INSTANTIATE_TEST_SUITE_P(Languages, FilterEquivalenceTest, ::testing::Values(0, 1033));

TEST_P(FilterEquivalenceTest, RandomFiltersGiveTheRecordByRecordResult) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261222);
  MakeTable(true, GetParam());
  FillRandomTable(*table_, rng, 1200);
  TFilterGenerator gen{rng};
  int indexed = 0;
  for (int round = 0; round < 600; ++round) {
    filters_->DropFilter(nullptr);
    // In five rounds, one forces indexed filters, one skips the estimates and three use the
    // defaults. The result must be the same in each case, and the settings must precede Filter(),
    // which computes at once.
    filters_->Settings.ForceIndexedFilters = round % 5 == 1;
    filters_->Settings.SkipFilterEstimates = round % 5 == 2;
    const std::string text = gen.Expression(3);
    const bool ignoreCase = rng() % 4 == 0;
    TFilter* f = Filter(text, ignoreCase);
    if (f->OptimisationLevel() > 0) ++indexed;
    // Now and then a second filter, and an index range.
    std::string second;
    if (rng() % 4 == 0) {
      second = gen.Expression(2);
      Filter(second);
    }
    if (rng() % 5 == 0) {
      TRow low, high;
      low.num = gen.Int(0, 10);
      // Both bounds stay between 0 and 20, and high is never below low. Slot 1 is the index on
      // num, so the other fields of the two rows do not matter.
      high.num = low.num + gen.Int(0, 10);
      table_->SetRange(1, low, high);
    } else {
      table_->CancelRange();
    }
    // The range was set after the filters had been computed, so the visible set has to be built
    // again to include it.
    filters_->RecomputeVisibleSet();
    std::set<int32_t> expected = Expected();
    if (table_->RangeActive()) {
      std::set<int32_t> inRange;
      // Expected() knows nothing of ranges, so its records are narrowed here by the same bounds.
      for (int32_t r : expected) {
        const std::vector<uint8_t>& image = table_->ImageOf(r);
        int32_t num;
        // In an image a field starts with a byte that is 0 for blank, and its value follows; hence
        // the extra 1. Keys have such a leading byte too, which the key decoding below skips.
        std::memcpy(&num, image.data() + table_->FieldDefinition(kNum).Offset + 1, 4);
        const bool blank = image[table_->FieldDefinition(kNum).Offset] == 0;
        if (!blank && num >= DecodeInt32Key(table_->RangeLowKey() + 1) &&
            num <= DecodeInt32Key(table_->RangeHighKey() + 1))
          inRange.insert(r);
      }
      expected = inRange;
    }
    // Stops at the first difference and prints the filter text, since later rounds would add
    // little once one has failed.
    ASSERT_EQ(Visible(), expected)
        << "filter " << text << (ignoreCase ? " (no case)" : "")
        << (table_->RangeActive() ? " in a range" : "") << " and " << second;
  }
  table_->CancelRange();
  // Guards the test itself: if most filters fell back to reading records, the comparison would
  // still pass but would no longer say anything about the indexes.
  EXPECT_GT(indexed, 250) << "most random filters are answered at least partly from indexes";
}

// ---- How a filter is answered ----

class FilterPlanTest : public FilterTest {
 protected:
  // The base set-up starts the file list and has to run before the table creates its index file.
  void SetUp() override {
    FilterTest::SetUp();
    MakeTable();
    // Record number and id are equal, and each num from 0 to 99 occurs in ten records. The counts
    // in the tests below follow from this.
    for (int i = 1; i <= 1000; ++i) {
      TRow row;
      row.id = i;
      row.num = i % 100;
      row.name = i % 2 ? "odd" : "even";
      row.words = i % 10 == 0 ? "apple pear" : (i % 10 == 1 ? "Pear" : "apple plum");
      // Gives some records a second word with the prefix "app", and record 21, "Pear application",
      // its only one.
      if (i % 7 == 0) row.words += " application";
      row.extra = i;
      table_->Post(row);
    }
  }
};

TEST_F(FilterPlanTest, IndexedConditionsReadNoRecords) {
  for (const char* text :
       {"num = 5", "num IN (1, 2, 3)", "num BETWEEN 10 AND 12", "id > 990", "num = 5 OR num = 6",
        "NOT (num < 5)", "TEXTSEARCH(\"APPLE PEAR\" IN words)", "name = 'od*'"}) {
    filters_->DropFilter(nullptr);
    table_->ResetReads();
    TFilter* f = Filter(text);
    // Level 2 means answered from indexes alone, 1 partly so, and 0 by testing records.
    EXPECT_EQ(f->OptimisationLevel(), 2) << text;
    // Only reads made through the filter host are counted, so this shows what the computation
    // itself fetched; comparing with Expected() does not disturb it.
    EXPECT_EQ(table_->RecordReads(), 0) << text;
    EXPECT_EQ(Visible(), Expected()) << text;
  }
}

TEST_F(FilterPlanTest, AnAndReadsOnlyWhatItsIndexedSideLeft) {
  table_->ResetReads();
  TFilter* f = Filter("extra > 0 AND num = 5");
  EXPECT_EQ(f->OptimisationLevel(), 1);
  // The indexed side moved first: only its ten records are read.
  EXPECT_EQ(f->Tree()->Left->OpCode, opEqual);
  // These are records 5, 105 and so on to 905. Evaluated in the written order, extra > 0 would
  // have read all 1,000.
  EXPECT_EQ(table_->RecordReads(), 10);
  EXPECT_EQ(Visible().size(), 10u);
}

TEST_F(FilterPlanTest, ConditionsOverNinetyPerCentAreDemotedUnlessSwitchedOff) {
  TFilter* wide = Filter("num >= 3");  // 970 of 1,000 records
  EXPECT_EQ(wide->OptimisationLevel(), 0);
  // Values 3 to 99 make 97 per cent of the records, over the limit, so testing records replaces
  // the index. The estimate stays available in the plan.
  EXPECT_TRUE(wide->PlanOf(wide->Tree()).demoted);
  EXPECT_EQ(wide->PlanOf(wide->Tree()).matches, 970);
  TFilter* narrow = Filter("num >= 95");  // 50 records
  EXPECT_EQ(narrow->OptimisationLevel(), 2);
  EXPECT_EQ(narrow->PlanOf(narrow->Tree()).matches, 50);
  EXPECT_EQ(Visible(), Expected());
  // Beside a full condition a demoted one is restored.
  TFilter* both = Filter("num >= 3 AND id <= 20");
  // The index on id already answers the other side in full, so using the index on num as well
  // spares reading any record.
  EXPECT_EQ(both->OptimisationLevel(), 2);
  for (bool force : {true, false}) {
    filters_->Settings.ForceIndexedFilters = force;
    filters_->Settings.SkipFilterEstimates = !force;
    TFilter* f = Filter("num >= 3");
    EXPECT_EQ(f->OptimisationLevel(), 2);
    // Forcing still makes the estimate and ignores the limit; skipping makes none, which the plan
    // shows as -1.
    EXPECT_EQ(f->PlanOf(f->Tree()).matches, force ? 970 : -1);
  }
  EXPECT_EQ(Visible(), Expected());
}

TEST_F(FilterPlanTest, AndChainsStartWithTheCheapestIndexedCondition) {
  TFilter* f = Filter("extra > 3 AND num < 50 AND name = 'odd' AND id = 7 AND num > 2");
  // The left-most leaf of the chain is id = 7, one key.
  const TExpToken* leaf = f->Tree();
  while (leaf->NodeKind == nkBinary && leaf->OpCode == opAnd) leaf = leaf->Left;
  // The leaf is the comparison itself, and its left child is the column.
  EXPECT_EQ(leaf->Left->ColumnName, "id");
  EXPECT_EQ(f->PlanOf(leaf).matches, 1);
  EXPECT_EQ(Visible(), Expected());
  // Record 7 meets the other conditions too: its extra and num are 7 and its name is "odd".
  EXPECT_EQ(Visible(), std::set<int32_t>{7});
}

TEST_F(FilterPlanTest, ComplementOfAWideRangeGivesTheSameRecords) {
  filters_->Settings.ForceIndexedFilters = true;
  TFilter* f = Filter("num > 10");  // 890 records: collected as the 110 outside
  EXPECT_EQ(f->OptimisationLevel(), 2);
  EXPECT_EQ(Visible(), Expected());
  EXPECT_EQ(Visible().size(), 890u);
}

// ---- Text search through the word index ----

TEST_F(FilterPlanTest, TextSearchWordsInAnyOrderAndCase) {
  Filter("TEXTSEARCH(\"PEAR apple\" IN words)");
  std::set<int32_t> expected;
  // Records ending in 0 hold both words; those ending in 1 hold only "Pear", and the rest hold
  // "apple" with "plum".
  for (int i = 10; i <= 1000; i += 10) expected.insert(i);
  EXPECT_EQ(Visible(), expected);
}

TEST_F(FilterPlanTest, TextSearchPrefix) {
  table_->ResetReads();
  Filter("TEXTSEARCH(\"APP*\" IN words)");
  std::set<int32_t> expected;
  // "apple" is missing where the number ends in 1, but multiples of 7 add "application": record 11
  // is left out, record 21 is found.
  for (int i = 1; i <= 1000; ++i)
    if (i % 10 != 1 || i % 7 == 0) expected.insert(i);
  EXPECT_EQ(Visible(), expected);
  EXPECT_EQ(table_->RecordReads(), 0);
}

// The word index answers a search only where its keys give what the test on each record
// gives; what they cannot answer is tested record by record, on what the keys left.
TEST_F(FilterTest, TextSearchTakesTheKeysOnlyWhereTheyGiveTheTestsAnswer) {
  // Posted in this order, so the record sets below name these texts by position, from 1: the long
  // word is record 7 and "apple pear" is record 10.
  const std::vector<std::string> texts = {"the apple",
                                          "and pear",
                                          "android apple",
                                          "an",
                                          "",
                                          ", .",
                                          kLongWord + " caf\xE9",
                                          "don't x\xFFy",
                                          "Another theory",
                                          "apple pear",
                                          "stra\xDF"
                                          "e"};
  struct TCase {
    std::string search;
    int level;                  // under language id 0
    std::set<int32_t> records;  // what the test on each record finds
    bool keyless = false;       // answered without a key: no search word, or a lone "*"
  };
  // Two hundred words that ask for no more than "apple" does: every third one, from the first, is
  // the prefix "APP*". The repeats must neither change the answer nor need a record read.
  const std::string apples200 = [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += i % 3 ? "apple " : "APP* ";
    return text;
  }();
  // Dropped characters join what surrounds them: "don't" is kept as "dont" and "x\xFFy" as "xy",
  // so both "DON'T" and "dont xy" find record 8, while "don" finds nothing. A lone "*" matches no
  // word, so "apple *" is empty as well.
  const std::vector<TCase> cases = {
      {"the AND", 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true},  // only stop words: all
      {"", 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true},
      {",.;-", 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true},
      {"*", 2, {}, true},
      {"apple *", 2, {}, true},
      {"apple pear", 2, {10}},
      {"ap*", 2, {1, 3, 10}},
      {"an*", 0, {2, 3, 4, 9}},  // "and" and "an" are stop words the index never holds
      {"th*", 0, {1, 9}},
      {"an* apple", 1, {3}},  // the keys of "apple" narrow, the test decides "an*"
      {std::string(61, 'l'), 2, {7}},
      {std::string(62, 'L'), 2, {7}},  // cut to 61 characters, as the text's word is
      {std::string(100, 'l'), 2, {7}},
      {std::string(60, 'l'), 2, {}},
      {std::string(60, 'l') + "*", 2, {7}},
      {std::string(61, 'l') + "*", 2, {7}},  // the "*" falls past the limit: a whole word
      {"CAF\xC9", 2, {7}},
      {"caf\xC9*", 2, {7}},
      {"DON'T", 2, {8}},
      {"dont xy", 2, {8}},
      {"x\xFFy", 2, {8}},
      {"don", 2, {}},
      {apples200, 2, {1, 3, 10}},
      {apples200 + " an*", 1, {3}},
      // Under English (USA) the test finds "strasse" in the word with a sharp s and "cafe" in
      // the one with an acute e (the collation's primary strength); byte by byte it does not.
      {"strasse", 2, {}},
      {"cafe", 2, {}},
  };
  for (const uint16_t language : {uint16_t(0), uint16_t(1033)}) {
    // A new table for each language, since the keys already stored depend on it.
    MakeTable(true, language);
    for (size_t i = 0; i < texts.size(); ++i)
      table_->Post(TRow{.id = int32_t(i + 1), .num = 1, .words = texts[i]});
    for (const TCase& c : cases) {
      const std::string text = TextSearchFilter(c.search);
      filters_->DropFilter(nullptr);
      table_->ResetReads();
      TFilter* f = Filter(text);
      // Under another locale keys and test compare words differently: record by record,
      // unless no key is needed at all.
      const int level = language == 0 || c.keyless ? c.level : 0;
      EXPECT_EQ(f->OptimisationLevel(), level) << text << " language " << language;
      const std::set<int32_t> visible = Visible();
      // A copy, because two searches find a different record under the second language while the
      // table of cases is shared by both.
      std::set<int32_t> records = c.records;
      if (language != 0 && c.search == "strasse") records = {11};
      if (language != 0 && c.search == "cafe") records = {7};
      EXPECT_EQ(visible, records) << text << " language " << language;
      EXPECT_EQ(visible, Expected()) << text;
      // Answered from keys alone, no record is read; narrowed, only what the keys left.
      if (level == 2) {
        EXPECT_EQ(table_->RecordReads(), 0) << text;
      } else if (level == 1) {
        EXPECT_EQ(table_->RecordReads(), 3) << text;  // the three records holding "apple"
      }
      // The same condition inside an OR with an unindexed one is tested on every record, and
      // under NOT the index answers the complement.
      for (const std::string& other : {"(" + text + ") OR extra < 0", "NOT (" + text + ")"}) {
        // No row here sets extra, so extra < 0 is true for none and the OR must give the search's
        // own records, though the unindexed side forces a test on each.
        filters_->DropFilter(nullptr);
        Filter(other);
        EXPECT_EQ(Visible(), Expected()) << other;
      }
    }
  }
}

// ---- Filter operations and their errors ----

TEST_F(FilterPlanTest, SixtyFifthFilterRaises) {
  // Fills the table's limit of 64 filters. They are added without being activated, as inactive
  // filters count too.
  for (int i = 0; i < 64; ++i) filters_->AddFilter({.text = "num = 1"});
  try {
    filters_->AddFilter({.text = "num = 1"});
    FAIL() << "a 65th filter was taken";
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.ErrorCode, VELLUM_INTERNALLIMIT);
    EXPECT_NE(Message(e).find("Too many filters defined for the table 'book'"), std::string::npos)
        << Message(e);
  }
}

TEST_F(FilterPlanTest, UnknownFilterHandlesRaise) {
  TFilter* f = filters_->AddFilter({.text = "num = 1"});
  TFilter* other = filters_->AddFilter({.text = "num = 2"});
  filters_->DropFilter(f);
  // The handle f was dropped above, and the source is still inactive. Each call runs in its own
  // try block, so each one must raise by itself with the same error code.
  for (auto op : std::vector<std::function<void()>>{
           [&] { filters_->DropFilter(f); }, [&] { filters_->ActivateFilter(f); },
           [&] { filters_->DeactivateFilter(f); },
           // Changing an inactive filter is refused as well.
           [&] { filters_->ChangeFilterExpression(nullptr, other); }}) {
    try {
      op();
      FAIL() << "an unknown handle was taken";
    } catch (const EVellumEngineError& e) {
      EXPECT_EQ(e.ErrorCode, VELLUM_NOSUCHFILTER);
      EXPECT_NE(Message(e).find("Invalid filter handle specified for the table 'book'"),
                std::string::npos)
          << Message(e);
    }
  }
}

TEST_F(FilterPlanTest, FilterTextsThatAreNoBooleanConditionRaise) {
  struct TCase {
    const char* text;
    const char* message;
  };
  // One text that parses but yields a number, one that breaks off, and one with an unknown column.
  // All carry the same error code, so the message is what tells them apart.
  for (const TCase& c : {
           TCase{"num",
                 "Filter error for the table 'book' - filter expression must be a boolean "
                 "expression"},
           TCase{"num +", "Filter error for the table 'book' - Unknown or unexpected symbol"},
           TCase{"nosuch = 1", "Invalid column name 'nosuch'"},
       }) {
    try {
      filters_->AddFilter({.text = c.text});
      FAIL() << c.text;
    } catch (const EVellumEngineError& e) {
      EXPECT_EQ(e.ErrorCode, VELLUM_INVALIDFILTER) << c.text;
      EXPECT_NE(Message(e).find(c.message), std::string::npos) << Message(e);
    }
  }
  try {
    // A source with neither a text nor a callback gives nothing to evaluate and is refused as
    // well.
    filters_->AddFilter({});
    FAIL();
  } catch (const EVellumEngineError& e) {
    EXPECT_NE(Message(e).find("filter expression is invalid"), std::string::npos);
  }
  // A refused filter leaves nothing behind, so the list is still empty after four failures.
  EXPECT_EQ(filters_->FilterCount(), 0u);
}

TEST_F(FilterPlanTest, ChangedExpressionIsAnalysedAndRecomputed) {
  TFilter* f = Filter("num = 1");
  EXPECT_EQ(Visible().size(), 10u);
  // A second set of filters over the same table serves only to parse the new expression.
  TCursorFilters other(*table_);
  TFilter* source = other.AddFilter({.text = "num = 2 OR num = 3"});
  // The source's tree stays with the other filter set, so a copy is passed on. release() gives up
  // its ownership, which the changed filter takes over; passing the original would leave one tree
  // with two users.
  filters_->ChangeFilterExpression(CopyExpressionTree(*source->Tree()).release(), f);
  EXPECT_EQ(f->OptimisationLevel(), 2);
  // The values 2 and 3 have ten records each, and they show without a separate recomputation.
  EXPECT_EQ(Visible().size(), 20u);
  filters_->DeactivateFilter(nullptr);
  EXPECT_FALSE(filters_->Filtering());
  EXPECT_EQ(filters_->VisibleCount(), 1000);
  // With nothing active the count is that of all live records and no bitmap is kept, so a size of
  // 0 means unfiltered, not empty.
  EXPECT_EQ(filters_->VisibleSet().Size(), 0);
}

TEST_F(FilterPlanTest, CallbackFiltersRunAfterExpressionFiltersOnTheirRecords) {
  std::vector<int32_t> asked;
  TFilterSource callback;
  callback.callback = [&](void*, TFilterHost&, const uint8_t*, int32_t r) {
    asked.push_back(r);
    return r % 20 == 0;
  };
  // Added first on purpose: the expression filter added next must still be placed before it.
  TFilter* c = filters_->AddFilter(callback);
  TFilter* e = filters_->AddFilter({.text = "num = 40"});
  EXPECT_EQ(filters_->FilterAt(0), e);
  EXPECT_EQ(filters_->FilterAt(1), c);
  EXPECT_TRUE(c->AfterOthers());
  // A null handle activates all filters together, so the callback meets a set that the expression
  // has already narrowed.
  filters_->ActivateFilter(nullptr);
  EXPECT_EQ(asked.size(), 10u);  // only the records of num = 40
  // These ten are all multiples of 20, so the callback refuses none of them; the narrowing shows
  // in the number of calls.
  EXPECT_EQ(Visible(), (std::set<int32_t>{40, 140, 240, 340, 440, 540, 640, 740, 840, 940}));
}

TEST_F(FilterPlanTest, PostedAndDeletedRecordsKeepTheSetsCurrent) {
  Filter("num = 5 AND TEXTSEARCH(\"plum\" IN words)");
  const size_t before = Visible().size();
  TRow row;
  row.id = 5000;
  row.num = 5;
  row.words = "a plum";
  const int32_t r = table_->Post(row);
  // Post() changes the table and its keys only. The filters have to be told separately, with the
  // image to test.
  filters_->RecordAddedToFilters(r, table_->ImageOf(r).data());
  EXPECT_TRUE(filters_->VisibleSet().IsIncluded(r));
  EXPECT_EQ(filters_->VisibleCount(), int32_t(before + 1));
  row.num = 6;
  const int32_t hidden = table_->Post(row);
  filters_->RecordAddedToFilters(hidden, table_->ImageOf(hidden).data());
  EXPECT_FALSE(filters_->VisibleSet().IsIncluded(hidden));
  EXPECT_EQ(filters_->VisibleCount(), int32_t(before + 1));
  table_->Delete(r);
  // Reported after the deletion; the count falls because this record was visible.
  filters_->RecordRemovedFromFilters(r);
  EXPECT_EQ(filters_->VisibleCount(), int32_t(before));
  // Deleting a record that was not visible leaves the count alone.
  table_->Delete(hidden);
  filters_->RecordRemovedFromFilters(hidden);
  EXPECT_EQ(filters_->VisibleCount(), int32_t(before));
  EXPECT_EQ(Visible(), Expected());
  // The sets kept up step by step must equal those of a full computation.
  filters_->RecomputeVisibleSet();
  EXPECT_EQ(Visible(), Expected());
}

TEST_F(FilterPlanTest, RangeAndFilterTogether) {
  TRow low, high;
  low.num = 10;
  high.num = 19;
  // Set before the filter is added, so its first computation already includes the range.
  table_->SetRange(1, low, high);
  Filter("name = 'odd'");
  std::set<int32_t> expected;
  // Worked out by hand because Expected() ignores ranges: five odd values from 11 to 19, ten
  // records each, make 50.
  for (int i = 1; i <= 1000; ++i)
    if (i % 100 >= 10 && i % 100 <= 19 && i % 2 == 1) expected.insert(i);
  EXPECT_EQ(Visible(), expected);
  // A posted record inside the range that passes the filter shows at once; one outside does not.
  TRow inside;
  inside.id = 2000;
  inside.num = 12;
  inside.name = "odd";
  const int32_t r = table_->Post(inside);
  filters_->RecordAddedToFilters(r, table_->ImageOf(r).data());
  EXPECT_TRUE(filters_->VisibleSet().IsIncluded(r));
  // The name still passes the filter, so the range alone has to hide this record.
  inside.num = 30;
  const int32_t outside = table_->Post(inside);
  filters_->RecordAddedToFilters(outside, table_->ImageOf(outside).data());
  EXPECT_FALSE(filters_->VisibleSet().IsIncluded(outside));
  EXPECT_EQ(filters_->VisibleCount(), int32_t(expected.size() + 1));
}

TEST_F(FilterPlanTest, ARangeAloneFiltersAndItsComplementIsTheSame) {
  TRow low, high;
  low.num = 5;
  high.num = 99;  // 950 records: collected as the complement
  table_->SetRange(1, low, high);
  filters_->RecomputeVisibleSet();
  // A range counts as filtering even when no filter has been added.
  EXPECT_TRUE(filters_->Filtering());
  EXPECT_EQ(filters_->VisibleCount(), 950);
}

TEST_F(FilterPlanTest, ChangesUnderTheComputationStartItAgain) {
  int reads = 0;
  // The counter passes 3 once and then keeps rising, so the computation is interrupted a single
  // time and its second run completes. The column extra has no index, which makes sure that
  // records are read.
  table_->changesOnRead = [&] { return ++reads == 3; };  // the third read finds a change
  Filter("extra > 500");
  EXPECT_EQ(filters_->Restarts(), 1);
  EXPECT_EQ(Visible(), Expected());
  // Now each read reports a change, so no run can finish. The computation must give up with an
  // error instead of starting again for ever.
  table_->changesOnRead = [] { return true; };
  EXPECT_THROW(Filter("extra > 2"), EVellumEngineError);
  table_->changesOnRead = nullptr;
}

TEST_F(FilterTest, DeletedRecordsAndEmptyTables) {
  MakeTable();
  Filter("num = 1");
  EXPECT_EQ(filters_->VisibleCount(), 0);
  // Ids run from 0 but record numbers from 1, so deleting 2 and 4 leaves records 1, 3 and 5.
  for (int i = 0; i < 5; ++i) table_->Post(TRow{.id = i, .num = 1});
  table_->Delete(2);
  table_->Delete(4);
  filters_->RecomputeVisibleSet();
  EXPECT_EQ(Visible(), (std::set<int32_t>{1, 3, 5}));
  // No record has num = 2, so the complement covers the whole table; the deleted numbers 2 and 4
  // must still stay out of it.
  TFilter* notOne = Filter("NOT (num = 2)");
  EXPECT_EQ(notOne->OptimisationLevel(), 2);
  EXPECT_EQ(Visible(), (std::set<int32_t>{1, 3, 5}));
}

TEST_F(FilterTest, ATableWithoutIndexesEvaluatesEveryRecord) {
  MakeTable(false);
  std::mt19937 rng(7);
  FillRandomTable(*table_, rng, 300);
  TFilterGenerator gen{rng};
  for (int i = 0; i < 100; ++i) {
    filters_->DropFilter(nullptr);
    const std::string text = gen.Expression(2);
    TFilter* f = Filter(text);
    // The word index exists even in a table made without the other indexes, so a text search may
    // still reach a higher level.
    if (text.find("TEXTSEARCH") == std::string::npos) {
      EXPECT_EQ(f->OptimisationLevel(), 0) << text;
    }
    ASSERT_EQ(Visible(), Expected()) << text;
  }
}

}  // namespace
}  // namespace vellum
