/*
 * Turns a single filter condition into work on an index, in steps that have to run in order. The
 * node is first matched to a supported form, then an index whose first field is the condition's
 * column is chosen, and the constants are encoded as intervals over that index's first key
 * segment. Those intervals can then be counted from the branch record counts or walked leaf by
 * leaf into a record set. The steps share no state beyond the condition, the key layout and the
 * cursor passed between them. A form or constant that does not fit is refused rather than
 * approximated, which leaves the condition to the evaluation of each record.
 */
#include "engine/expr/FilterKeys.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/expr/ExpressionEvaluator.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/table/ValueConvert.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {

namespace {

// A range test, so the comparison operators have to stay contiguous in their numbering, with
// opEqual first and opLessOrEqual last.
bool IsComparisonOp(uint8_t op) {
  return op >= opEqual && op <= opLessOrEqual;
}

bool IsPlainColumn(const TExpToken& node) {
  return node.NodeKind == nkColumn && node.FieldNumber > 0 && !node.WasText;
}

bool IsPlainConstant(const TExpToken& node) {
  return node.NodeKind == nkConstant && !node.IsParameter;
}

// Field numbers start at 1, so column 3 reads fields[2]. A number outside the table's fields gives
// null, which callers treat as no index.
const TFieldDescriptor* FieldOf(TFilterHost& host, const TExpToken& column) {
  const auto fields = host.FilterFields();
  if (column.FieldNumber < 1 || size_t(column.FieldNumber) > fields.size()) return nullptr;
  return &fields[size_t(column.FieldNumber - 1)];
}

// The constant's value in the storage form of the column's type, when it has one without loss.
bool ValueForColumn(const TFieldDescriptor& field, const TExpToken& constant, std::string& out) {
  // A NULL succeeds with empty bytes, so the output alone does not mark it; interval building
  // looks at IsNull again before it encodes a value.
  if (constant.IsNull) {
    out.clear();
    return true;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(constant.Value.data()),
                               size_t(std::max(constant.ValueSize, 0)));
  if (field.Type == ftvString) {
    if (constant.DataType != ftvString) return false;
    const std::string_view text = constant.StringValue();
    // A text longer than the field cannot be told apart from its cut in a key.
    if (text.size() > field.Size) return false;
    out.assign(text);
    out.push_back('\0');
    return true;
  }
  if (constant.DataType == field.Type) {
    out.assign(bytes);
    return true;
  }
  // Between number types the constant has to survive the trip to the column's type and back byte
  // for byte. The constant 2.5 against an integer column comes back as a whole number, differs,
  // and is refused; 5 against the same column passes.
  if (!IsNumberType(constant.DataType) || !IsNumberType(field.Type)) return false;
  const TValueType from{constant.DataType, constant.SubType, 0, constant.Scale};
  const TValueType to{field.Type, field.SubType, 0, field.Decimals};
  std::string back;
  if (!ConvertValue(from, bytes, to, out)) return false;
  if (!ConvertValue(to, out, from, back)) return false;
  return back == bytes;
}

// Reads the first field unchecked, so the layout must have at least one; BuildIntervals tests
// fieldCount before it gets here.
TKeyField FirstKeyField(const TKeyLayout& layout) {
  return layout.fields[0];
}

// The null byte counts too: a first field with a key length of 20 gives a segment of 21 bytes.
int SegmentLength(const TKeyLayout& layout) {
  return 1 + FirstKeyField(layout).keyLength;
}

// The segment of a value (null byte 1 and the key value) at the start of bound.key.
void ValueBound(TFilterHost& host, const TKeyLayout& layout, const TFieldDescriptor& field,
                const std::string& value, int length, bool inclusive, TKeyBound& bound) {
  bound.key.fill(0);
  bound.key[0] = 1;
  TKeyField keyField = FirstKeyField(layout);
  std::string stored = value;
  // Pads a short value with zeros to the stored width plus one, so that the encoder has a full
  // field to read. The text abc arrives as 4 bytes with its terminator and grows to 21 for a
  // stored length of 20. A longer value is never cut here.
  stored.resize(std::max<size_t>(stored.size(), size_t(field.StoredLength) + 1), '\0');
  EncodeKeyValue(keyField, reinterpret_cast<const uint8_t*>(stored.data()), layout.caseInsensitive,
                 host.FilterLanguageId(), host.FilterSortId(), bound.key.data() + 1);
  // The whole value is encoded in any case; a length shorter than the segment makes later
  // comparisons stop early, which is how a prefix bound works.
  bound.length = length;
  bound.inclusive = inclusive;
}

// A NULL segment is all zeros, so its null byte 0 sorts before the 1 that starts every value. It
// is compared over the full segment, unlike the bound below.
void NullBound(const TKeyLayout& layout, TKeyBound& bound) {
  bound.key.fill(0);
  bound.length = SegmentLength(layout);
  bound.inclusive = true;
}

// The first key with a value: null byte 1, compared over that byte alone.
void NotNullBound(TKeyBound& bound) {
  bound.key.fill(0);
  bound.key[0] = 1;
  bound.length = 1;
  bound.inclusive = true;
}

// Only the bound's own length is compared, so an entry with further key fields or a longer text
// still counts as equal when its leading bytes match.
int Compare(const TKeyLayout& layout, const uint8_t* entry, const TKeyBound& bound) {
  return CompareKeys(layout, entry, bound.key.data(), bound.length);
}

}  // namespace

std::string_view SearchTextOf(const TLeafCondition& condition) {
  const TExpToken& text = *condition.searchText;
  return text.IsNull ? std::string_view() : text.StringValue();
}

// Fills the result as it goes and sets kind last. An early return can therefore hand back a
// column, an operator or some values along with kNone, and callers must test kind before they use
// the rest.
TLeafCondition MatchLeafCondition(TFilterHost& /*host*/, const TExpToken& node) {
  TLeafCondition c;
  if ((node.NodeKind == nkBinary || node.NodeKind == nkStringCompare) &&
      IsComparisonOp(node.OpCode) && node.Left && node.Right) {
    const TExpToken& left = *node.Left;
    const TExpToken& right = *node.Right;
    // TEXTSEARCH(...) = TRUE, the form checking gives every TEXTSEARCH condition.
    if (node.NodeKind == nkBinary && node.OpCode == opEqual && left.NodeKind == nkFunction &&
        left.OpCode == opTextSearch && left.Arguments.size() == 2 && IsPlainConstant(right) &&
        right.DataType == ftvBoolean && !right.IsNull && right.ValueAs<uint16_t>() == 1) {
      const TExpToken& text = *left.Arguments[0];
      const TExpToken& column = *left.Arguments[1];
      if (!IsPlainConstant(text) || !IsPlainColumn(column)) return c;
      c.kind = TLeafKind::kTextSearch;
      c.textField = uint16_t(column.FieldNumber);
      c.searchText = &text;
      c.column = &column;
      return c;
    }
    if (!IsPlainColumn(left) || !IsPlainConstant(right)) return c;
    c.op = node.OpCode;
    c.column = &left;
    c.values.push_back(&right);
    if (node.NodeKind == nkStringCompare) {
      c.ignoreCase = node.IgnoreCase;
      c.compareLength = node.CompareLength;
      // A compare length of 0 means the whole text is compared, so only a positive length makes a
      // prefix condition.
      c.prefix = node.CompareLength > 0;
    } else if (node.IgnoreCase) {
      return c;  // UPPER/LOWER comparisons are left to the evaluation
    }
    // Ordering against NULL follows the type's own NULL rules: evaluated record by record.
    if (right.IsNull && c.op != opEqual && c.op != opNotEqual) return c;
    c.kind = TLeafKind::kKeys;
    return c;
  }
  // Arguments[0] is the tested column and the rest are the values: BETWEEN needs exactly three
  // arguments (column, low, high), IN the column and at least one value. A single value that is
  // not a plain constant leaves the entire list to the evaluation.
  if (node.NodeKind == nkExtendedPredicate && !node.Arguments.empty()) {
    const bool in = node.OpCode == opInList || node.OpCode == opNotInList;
    const bool between = node.OpCode == opBetween || node.OpCode == opNotBetween;
    if (!in && !between) return c;
    if (between && node.Arguments.size() != 3) return c;
    if (in && node.Arguments.size() < 2) return c;
    if (!IsPlainColumn(*node.Arguments[0])) return c;
    c.column = node.Arguments[0];
    c.op = node.OpCode;
    for (size_t i = 1; i < node.Arguments.size(); ++i) {
      const TExpToken& value = *node.Arguments[i];
      if (!IsPlainConstant(value)) return c;
      if (between && value.IsNull) return c;
      c.values.push_back(&value);
    }
    c.kind = TLeafKind::kKeys;
  }
  return c;
}

int ChooseIndex(TFilterHost& host, const TLeafCondition& condition) {
  if (condition.kind != TLeafKind::kKeys) return -1;
  const TFieldDescriptor* field = FieldOf(host, *condition.column);
  if (field == nullptr || field->Type == ftvBlob) return -1;
  // Under a locale the first characters of a text do not order its keys: a text that begins
  // with "a" sorts between texts that begin with "A" (case and accents weigh less than the
  // letters that follow), so the keys with a prefix are not one run of the index.
  if (condition.prefix && host.FilterLanguageId() != 0) return -1;
  TIndexFile& file = host.FilterIndexFile();
  // Slot 0 is the primary index and the secondary ones follow from 1, so the loop includes last:
  // three secondary indexes are slots 1 to 3.
  const int last = file.SecondaryCount();
  for (int slot = 0; slot <= last; ++slot) {
    if (slot == 0 && file.NoPrimaryKey()) continue;
    const TIndexDescriptor d = file.ReadIndex(slot);
    if (d.FieldCount == 0 || d.FieldNumbers[0] != uint16_t(condition.column->FieldNumber)) continue;
    // Ranges are walked in ascending key order.
    if (d.Descending != 0 || d.FieldDescending[0] != 0) continue;
    // The index must fold case exactly when the condition does, or keys and comparison would
    // disagree on which texts are equal. IN and BETWEEN never set ignoreCase, so on a text column
    // they need a case-sensitive index.
    if (field->Type == ftvString && (d.CaseInsensitive != 0) != condition.ignoreCase) continue;
    return slot;
  }
  return -1;
}

// Converts all the constants before it builds a bound, so one unsuitable value in an IN list
// refuses the whole condition. Each refusal leaves intervals empty. When invert comes back true,
// the intervals describe the records to leave out.
bool BuildIntervals(TFilterHost& host, const TKeyLayout& layout, const TLeafCondition& condition,
                    std::vector<TKeyInterval>& intervals, bool& invert) {
  intervals.clear();
  invert = false;
  const TFieldDescriptor* field = FieldOf(host, *condition.column);
  if (field == nullptr || layout.fieldCount == 0) return false;
  const bool text = field->Type == ftvString;
  const int segment = SegmentLength(layout);
  std::vector<std::string> values;
  for (const TExpToken* v : condition.values) {
    std::string value;
    if (!ValueForColumn(*field, *v, value)) return false;
    values.push_back(std::move(value));
  }
  // Both ends are the same inclusive bound, so the interval holds the run of keys equal to value i
  // over the given length. NULL gets its own segment, which lets an IN list contain it.
  auto equal = [&](size_t i, int length) {
    TKeyInterval in;
    if (condition.values[i]->IsNull) {
      NullBound(layout, in.low);
    } else {
      ValueBound(host, layout, *field, values[i], length, true, in.low);
    }
    in.high = in.low;
    intervals.push_back(in);
  };
  switch (condition.op) {
    case opEqual:
    case opNotEqual: {
      invert = condition.op == opNotEqual;
      if (condition.prefix) {
        if (condition.compareLength > field->Size) return false;
        // The extra 1 is the null byte. For ab* with a compare length of 2 the bound covers 3
        // bytes: the null byte and two key bytes.
        equal(0, 1 + condition.compareLength);
      } else if (condition.values[0]->IsNull && invert) {
        // <> NULL: the keys that have a value, collected directly.
        invert = false;
        TKeyInterval in;
        NotNullBound(in.low);
        intervals.push_back(in);
      } else {
        equal(0, segment);
      }
      return true;
    }
    case opLess:
    case opLessOrEqual:
    case opGreater:
    case opGreaterOrEqual: {
      TKeyInterval in;
      const bool upper = condition.op == opLess || condition.op == opLessOrEqual;
      const bool inclusive = condition.op == opLessOrEqual || condition.op == opGreaterOrEqual;
      if (upper) {
        // A NULL text counts as the empty text, less than any other; other NULLs never pass.
        if (!text) NotNullBound(in.low);
        ValueBound(host, layout, *field, values[0], segment, inclusive, in.high);
      } else {
        ValueBound(host, layout, *field, values[0], segment, inclusive, in.low);
      }
      intervals.push_back(in);
      return true;
    }
    case opInList:
    case opNotInList:
      invert = condition.op == opNotInList;
      // One interval for each value, in list order; a repeated value simply repeats its interval.
      for (size_t i = 0; i < values.size(); ++i) equal(i, segment);
      return true;
    case opBetween:
    case opNotBetween: {
      invert = condition.op == opNotBetween;
      TKeyInterval in;
      // The bounds are not put in order. BETWEEN 9 AND 3 gives a crossed interval, which counts as
      // 0 keys and collects nothing, because the first key at or above 9 already lies past 3.
      ValueBound(host, layout, *field, values[0], segment, true, in.low);
      ValueBound(host, layout, *field, values[1], segment, true, in.high);
      intervals.push_back(in);
      return true;
    }
    default:
      return false;
  }
}

namespace {

// Keys less than (or, with orEqual, not greater than) the bound.
int32_t KeysBefore(TFilterHost& host, TFilterKeyCursor& cursor, const TKeyBound& bound,
                   bool orEqual) {
  TIndexFile& file = host.FilterIndexFile();
  if (orEqual) {
    const TKeyPosition at = file.FindNotGreater(cursor, bound.key.data(), bound.length);
    // The search lands on the last key that is not greater, and keysBefore leaves that key out,
    // hence the 1 added. Page 0 means that no such key exists.
    return at.page == 0 ? 0 : at.keysBefore + 1;
  }
  const TKeyPosition at = file.FindNotLess(cursor, bound.key.data(), bound.length);
  return at.page == 0 ? 0 : at.keysBefore;
}

bool HasCounts(TFilterHost& host, const TKeyLayout& layout) {
  return host.FilterIndexFile().FormatOf(layout.slot).BranchCounts();
}

}  // namespace

int32_t CountIndexKeys(TFilterHost& host, TFilterKeyCursor& cursor) {
  if (!HasCounts(host, cursor.Layout)) return -1;
  return host.FilterIndexFile().KeyCount(cursor);
}

// Subtracts two ranks instead of walking the leaves. With keys 1, 3, 3, 5, 8 and the interval [3,
// 5], 4 keys are not greater than 5 and 1 is less than 3, which makes 3. An exclusive low bound
// also subtracts the keys equal to it.
int32_t CountInterval(TFilterHost& host, TFilterKeyCursor& cursor, const TKeyInterval& interval) {
  if (!HasCounts(host, cursor.Layout)) return -1;
  // Crossed bounds are settled without a search. The shorter length is used because the bounds may
  // differ in length: the not-null bound has 1 byte, a value bound a whole segment.
  if (interval.low.length > 0 && interval.high.length > 0 &&
      CompareKeys(cursor.Layout, interval.low.key.data(), interval.high.key.data(),
                  std::min(interval.low.length, interval.high.length)) > 0)
    return 0;
  const int32_t end = interval.high.length == 0
                          ? host.FilterIndexFile().KeyCount(cursor)
                          : KeysBefore(host, cursor, interval.high, interval.high.inclusive);
  const int32_t start = interval.low.length == 0
                            ? 0
                            : KeysBefore(host, cursor, interval.low, !interval.low.inclusive);
  // Two exclusive bounds on one value would go negative: for (3, 3) over the keys 1, 3, 3 the
  // ranks are 1 and 3, so the result is raised to 0.
  return std::max(end - start, 0);
}

// Finds the first key at or above the low bound and follows the leaf chain to the right until a
// key passes the high bound or the chain ends. It only adds to the set, so the caller can gather
// several intervals into one.
bool CollectInterval(TFilterHost& host, TFilterKeyCursor& cursor, const TKeyInterval& interval,
                     TRecordsBitmap& set) {
  TIndexFile& file = host.FilterIndexFile();
  const TKeyLayout& layout = cursor.Layout;
  const TKeyPosition start = file.FindNotLess(cursor, interval.low.key.data(), interval.low.length);
  int32_t pageNumber = start.page;
  int position = start.position;
  for (int32_t pagesWalked = 0; pageNumber != 0; ++pagesWalked) {
    // A chain longer than the file's page numbers allow must loop, so the walk stops with an error
    // instead of running forever.
    if (pagesWalked > file.NextPageNumber()) file.RaiseCode(VELLUM_INDEXCORRUPT);
    TPage* raw = file.GetPage(cursor, pageNumber, false);
    if (raw == nullptr) return false;  // changes by another opener were taken in
    TPinnedPage page(raw);
    if (!page->IsLeaf()) file.RaiseCode(VELLUM_INDEXCORRUPT);
    // Key positions within a page start at 1.
    for (int pos = std::max(position, 1); pos <= page->Count(); ++pos) {
      const uint8_t* key = page->Key(pos);
      // The search stops at the first key equal to the bound, so for an exclusive bound the run of
      // equal keys is skipped here, even where it continues on the next page.
      if (interval.low.length > 0 && !interval.low.inclusive &&
          Compare(layout, key, interval.low) == 0)
        continue;
      if (interval.high.length > 0) {
        const int c = Compare(layout, key, interval.high);
        // Keys ascend, so the first one past the high bound ends the whole walk, not just this
        // page.
        if (c > 0 || (c == 0 && !interval.high.inclusive)) return true;
      }
      const int32_t record = page->Pointer(pos);
      // A record number the bitmap has no place for is passed over.
      if (record >= 1 && record <= set.Size()) set.Include(record);
    }
    pageNumber = page->Next;
    position = 1;
  }
  return true;
}

// Each bounded end yields the part beyond it with inclusiveness flipped, so no key is lost or held
// twice: [3, 5] gives everything below 3, exclusive, and everything above 5, exclusive. An end
// without a bound adds nothing, and an interval open at both ends has an empty complement.
std::vector<TKeyInterval> ComplementOf(const TKeyInterval& interval) {
  std::vector<TKeyInterval> out;
  if (interval.low.length > 0) {
    TKeyInterval below;
    below.high = interval.low;
    below.high.inclusive = !interval.low.inclusive;
    out.push_back(below);
  }
  if (interval.high.length > 0) {
    TKeyInterval above;
    above.low = interval.high;
    above.low.inclusive = !interval.high.inclusive;
    out.push_back(above);
  }
  return out;
}

}  // namespace vellum
