// The index side of filter conditions: which conditions an index answers, which index that
// is, and the key intervals of a condition, counted (for estimates) and collected (for sets).
//
// A condition on column c answered by an index whose first key field is c becomes intervals
// over the first key segment (the null byte and the key value of c, IndexKey.h):
//
//   c = v            [v, v]                 c <> v        NOT [v, v]
//   c = NULL         [null, null]           c <> NULL     [not null, end)
//   c < v            [not null, v)          (a text column: [start, v), a NULL text is the
//   c <= v           [not null, v]           empty text and so less than every other text)
//   c > v            (v, end)               c >= v        [v, end)
//   c = 'ab*'        the keys that begin with ab (the partial key of the compare length)
//   c IN (a, b)      [a, a] + [b, b]        c NOT IN      NOT (...)
//   c BETWEEN a, b   [a, b]                 NOT BETWEEN   NOT [a, b]
//
// A constant that is not of the column's type (a comparison that preparation could not carry
// over without loss), a text longer than the field, an ordering comparison with NULL and a
// descending index are left to the record-by-record evaluation, and so is a partial text
// comparison under a language other than 0 (a prefix is not one run of keys under a locale).
//
// Thread use: the cursor's. No page stays pinned after a call.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/expr/ExpToken.h"
#include "engine/expr/Filter.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/support/RecordsBitmap.h"

namespace vellum {

enum class TLeafKind : uint8_t { kNone, kKeys, kTextSearch };

// One bound of an interval: the first `length` key bytes of `key`. Length 0: unbounded.
struct TKeyBound {
  std::array<uint8_t, kMaxKeyLength> key{};
  int length = 0;
  bool inclusive = true;
};

struct TKeyInterval {
  TKeyBound low;
  TKeyBound high;
};

// A condition that an index could answer.
struct TLeafCondition {
  TLeafKind kind = TLeafKind::kNone;
  uint8_t op = 0;       // opEqual ... opLessOrEqual, opInList, opNotInList, opBetween, opNotBetween
  bool prefix = false;  // a filter string comparison with a compare length
  bool ignoreCase = false;
  uint16_t compareLength = 0;
  const TExpToken* column = nullptr;
  std::vector<const TExpToken*> values;
  // TEXTSEARCH
  uint16_t textField = 0;
  const TExpToken* searchText = nullptr;
};

// The condition of a node, when its form is one an index can answer (kind kNone otherwise).
TLeafCondition MatchLeafCondition(TFilterHost& host, const TExpToken& node);

// The search text of a TEXTSEARCH condition as the test reads it: a NULL constant is empty.
std::string_view SearchTextOf(const TLeafCondition& condition);

// The first index (primary first) that answers the condition; -1 when none does.
int ChooseIndex(TFilterHost& host, const TLeafCondition& condition);

// A key cursor of the filters: the layout of one index and the host's change check.
class TFilterKeyCursor : public TKeyCursor {
 public:
  explicit TFilterKeyCursor(TFilterHost& host) : host_(host) {}
  bool CheckForChanges() override { return host_.FilterCheckForChanges(); }

 private:
  TFilterHost& host_;
};

// The key intervals of the condition under the index layout, and whether the records they
// hold are to be inverted. False when the condition cannot be put into keys after all.
bool BuildIntervals(TFilterHost& host, const TKeyLayout& layout, const TLeafCondition& condition,
                    std::vector<TKeyInterval>& intervals, bool& invert);

// Keys inside the interval, through the branch record counts; -1 when the index has none.
int32_t CountInterval(TFilterHost& host, TFilterKeyCursor& cursor, const TKeyInterval& interval);
// Keys in the whole index; -1 without record counts.
int32_t CountIndexKeys(TFilterHost& host, TFilterKeyCursor& cursor);

// Adds the record numbers of every key inside the interval to the set. False when a page
// fetch took in changes by another opener (the set is then incomplete).
bool CollectInterval(TFilterHost& host, TFilterKeyCursor& cursor, const TKeyInterval& interval,
                     TRecordsBitmap& set);

// The intervals outside the interval (at most two).
std::vector<TKeyInterval> ComplementOf(const TKeyInterval& interval);

}  // namespace vellum
