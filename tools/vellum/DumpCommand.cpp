// vellum dump: the records in view, in an order, a slice of them, in an output format.
//
// Order. Without --order-by the records come in the order of the current index (the primary
// index, or --index). --order-by names fields, each ascending or "desc"; when an index orders
// its records so (its first key fields are those fields, each in that direction, or each in
// the other: the index is then walked backwards) the cursor walks that index, filter and all,
// and stops as soon as the slice is out. Otherwise the records in view are read once, their
// sort keys built as an index over those fields would build them (IndexKey.h: the table's
// locale, blanks first) and compared as its keys are compared, and only the slice is read
// again and printed. Records with equal values come in the order of their auto-increment
// numbers (the order in which they were added) in both paths, as a non-unique index over the
// order's fields keeps them.
//
// Ownership: the command's own session. Thread use: the main thread only.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/storage/index/IndexKey.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/Record.h"
#include "engine/support/EngineError.h"
#include "platform/dataset/Exception.h"
#include "tools/vellum/FieldJson.h"
#include "tools/vellum/RowWriter.h"
#include "tools/vellum/TextCodec.h"
#include "tools/vellum/ToolCommands.h"
#include "tools/vellum/ToolFilter.h"

namespace kelvane {

using nlohmann::json;
using namespace vellum;

namespace {

struct TOrderField {
  uint16_t number;
  bool descending;
};

// A whole number from 0 up, of an option; `none` when the option is not given.
int64_t CountOption(const TToolArgs& args, const std::string& option, int64_t none) {
  if (!args.Has(option)) return none;
  const std::string text = args.Option(option);
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || n < 0)
    throw Exception("Option " + option + " takes a whole number from 0 up, not \"" + text + "\"");
  return n;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "a, b desc, c asc": the fields of --order-by with their directions.
std::vector<TOrderField> OrderOf(TDataCursor& cursor, const TTextCodec& codec,
                                 const std::string& table, const std::string& text) {
  std::vector<TOrderField> order;
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    item = Trimmed(item);
    if (item.empty()) continue;
    bool descending = false;
    const size_t blank = item.find_last_of(" \t");
    if (blank != std::string::npos) {
      std::string direction = item.substr(blank + 1);
      for (char& c : direction) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (direction != "desc" && direction != "asc")
        throw Exception("--order-by takes FIELD, FIELD asc or FIELD desc, not \"" + item + "\"");
      descending = direction == "desc";
      item = Trimmed(item.substr(0, blank));
    }
    const uint16_t n = FieldNamed(cursor, codec, table, item);
    const TFieldDescriptor& field = cursor.FieldDefinition(n);
    if (FieldKeyLength(field.Type, field.Size) == 0)
      throw Exception("Field \"" + item + "\" is stored in the BLOB file: it cannot order records");
    for (const TOrderField& earlier : order)
      if (earlier.number == n) throw Exception("--order-by names field \"" + item + "\" twice");
    order.push_back({n, descending});
  }
  if (order.empty()) throw Exception("--order-by names no field");
  return order;
}

// The index slot whose order is `order` (forward) or its reverse (backward), or -1.
int FittingIndex(TDataCursor& cursor, const std::vector<TOrderField>& order, bool& backward) {
  TIndexFile& index = cursor.Table().IndexFile();
  for (int slot = index.NoPrimaryKey() ? 1 : 0; slot <= index.SecondaryCount(); ++slot) {
    const TIndexDescriptor d = index.ReadIndex(slot);
    if (d.Temporary || d.CaseInsensitive || d.FieldCount < static_cast<int>(order.size())) continue;
    bool same = true, reversed = true;
    for (size_t i = 0; i < order.size(); ++i) {
      if (d.FieldNumbers[i] != order[i].number) {
        same = reversed = false;
        break;
      }
      const bool descending = d.Descending != 0 || d.FieldDescending[i] != 0;
      same = same && descending == order[i].descending;
      reversed = reversed && descending != order[i].descending;
    }
    if (same || reversed) {
      backward = !same;
      return slot;
    }
  }
  return -1;
}

// The key layout of an index over the order's fields, unique (no record number after them).
TKeyLayout SortLayout(TDataCursor& cursor, const std::vector<TOrderField>& order) {
  TKeyLayout layout;
  layout.slot = 1;
  layout.unique = true;
  layout.languageId = cursor.LanguageId();
  layout.sortId = cursor.SortId();
  int length = 0;
  for (const TOrderField& item : order) {
    const TFieldDescriptor& f = cursor.FieldDefinition(item.number);
    TKeyField& k = layout.fields[layout.fieldCount++];
    k.type = f.Type;
    k.subtype = f.SubType;
    k.size = f.Size;
    k.keyLength = FieldKeyLength(f.Type, f.Size);
    k.offset = f.Offset;
    k.decimals = f.Decimals;
    k.descending = item.descending;
    length += 1 + k.keyLength;
  }
  layout.keyLength = static_cast<uint16_t>(length);
  return layout;
}

}  // namespace

int CommandDump(const TToolArgs& args) {
  const TOutputFormat format = OutputFormatOf(args.Option("--format", "jsonl"));
  const int64_t limit = CountOption(args, "--limit", -1);
  int64_t skip = CountOption(args, "--offset", 0);
  if (args.Has("--index") && args.Has("--order-by"))
    throw Exception(
        "--index and --order-by cannot be given together: --order-by walks an index that "
        "orders so by itself");
  const std::string& table = args.positional[1];
  TToolSession session(args.positional[0]);
  auto cursor = session.Open(table, false);
  const TTextCodec codec(cursor->LanguageId());

  std::vector<uint16_t> fields;
  if (args.Has("--fields")) {
    std::stringstream items(args.Option("--fields"));
    for (std::string name; std::getline(items, name, ',');) {
      name = Trimmed(name);
      if (!name.empty()) fields.push_back(FieldNamed(*cursor, codec, table, name));
    }
    if (fields.empty()) throw Exception("--fields names no field");
  } else {
    for (uint16_t n = 1; n <= cursor->FieldCount(); ++n) fields.push_back(n);
  }
  std::vector<std::string> names;
  std::vector<bool> right;
  for (uint16_t n : fields) {
    const TFieldDescriptor& field = cursor->FieldDefinition(n);
    names.push_back(codec.Decode(field.Name.Get()));
    right.push_back(field.Type != ftvString && field.Type != ftvBlob && field.Type != ftvBytes &&
                    field.Type != ftvVarBytes && field.Type != ftvDate && field.Type != ftvTime &&
                    field.Type != ftvTimeStamp && field.Type != ftvBoolean);
  }

  std::vector<TOrderField> order;
  if (args.Has("--order-by")) order = OrderOf(*cursor, codec, table, args.Option("--order-by"));
  bool backward = false;
  const int fitting = order.empty() ? -1 : FittingIndex(*cursor, order, backward);
  if (args.Has("--index")) {
    const std::string name = args.Option("--index");
    try {
      cursor->SetIndex(codec.Encode(name, "the index name"));
    } catch (const EVellumEngineError& error) {
      std::string list;
      TIndexFile& index = cursor->Table().IndexFile();
      for (int slot = 1; slot <= index.SecondaryCount(); ++slot)
        list += (slot == 1 ? "" : ", ") + codec.Decode(index.IndexName(slot));
      throw Exception("Table \"" + table + "\" has no index \"" + name + "\": " + error.what() +
                      (list.empty() ? " (it has no named index)" : " (its indexes: " + list + ")"));
    }
  } else if (fitting >= 0) {
    cursor->SetIndexNumber(static_cast<uint8_t>(fitting));
  }
  auto filter = FilterOf(*cursor, args, codec);

  TRowWriter writer(format, names, right, "record", "records");
  std::vector<uint8_t> image(static_cast<size_t>(cursor->RecordSize()));
  std::vector<json> values(fields.size());
  std::vector<std::string> texts(fields.size());
  auto print = [&](const uint8_t* record) {
    if (writer.WantsJson()) {
      for (size_t i = 0; i < fields.size(); ++i)
        values[i] = FieldToJson(*cursor, record, fields[i], codec);
      writer.AddValues(values);
    } else {
      for (size_t i = 0; i < fields.size(); ++i)
        texts[i] = FieldToText(*cursor, record, fields[i], codec);
      writer.AddTexts(texts);
    }
    cursor->CloseBlobs();
  };

  int64_t left = limit;
  auto emit = [&](const uint8_t* record) {
    if (skip > 0) {
      --skip;
    } else if (left != 0) {
      print(record);
      if (left > 0) --left;
    }
  };
  if (order.empty()) {
    // The cursor's own order: each record is printed as it is reached.
    cursor->First();
    for (int32_t status = cursor->GetCurrentRecord(image.data()); status == 0 && left != 0;
         status = cursor->Next(image.data()))
      emit(image.data());
  } else if (fitting >= 0) {
    // The index's order. Records with equal values of the order's fields come in the index in
    // the order of their auto-increment numbers, reversed when it is walked backwards, and
    // ordered by any further key fields of the index: each run of them is held and put in
    // number order, as the sorted path orders them.
    const TKeyLayout layout = SortLayout(*cursor, order);
    const int keyLength = layout.keyLength;
    std::vector<uint8_t> runKey(static_cast<size_t>(keyLength)), key(runKey.size());
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> run;
    auto flush = [&] {
      std::stable_sort(run.begin(), run.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& held : run) emit(held.second.data());
      run.clear();
    };
    if (backward)
      cursor->Last();
    else
      cursor->First();
    for (int32_t status = cursor->GetCurrentRecord(image.data()); status == 0;
         status = backward ? cursor->Prior(image.data()) : cursor->Next(image.data())) {
      BuildKey(layout, image, key.data());
      if (!run.empty() && CompareKeys(layout, key.data(), runKey.data(), keyLength) != 0) {
        flush();
        if (left == 0) break;
      }
      if (run.empty()) runKey = key;
      run.emplace_back(AutoIncOfImage(image.data()), image);
    }
    flush();
  } else {
    // Sorted here: one key per record in view, then only the slice is read again.
    const TKeyLayout layout = SortLayout(*cursor, order);
    const size_t keyLength = layout.keyLength;
    std::vector<uint8_t> keys;
    std::vector<int32_t> records, numbers;
    cursor->First();
    for (int32_t status = cursor->GetCurrentRecord(image.data()); status == 0;
         status = cursor->Next(image.data())) {
      records.push_back(cursor->CurrentRecordNumber());
      numbers.push_back(AutoIncOfImage(image.data()));
      keys.resize(keys.size() + keyLength);
      BuildKey(layout, image, keys.data() + keys.size() - keyLength);
    }
    std::vector<size_t> ranks(records.size());
    std::iota(ranks.begin(), ranks.end(), size_t{0});
    // Equal values: by auto-increment number, as an index over the fields keeps them.
    auto before = [&](size_t a, size_t b) {
      const int result = CompareKeys(layout, keys.data() + a * keyLength,
                                     keys.data() + b * keyLength, static_cast<int>(keyLength));
      if (result != 0) return result < 0;
      return numbers[a] != numbers[b] ? numbers[a] < numbers[b] : a < b;
    };
    const size_t wanted = limit < 0 ? ranks.size()
                                    : static_cast<size_t>(std::min<int64_t>(
                                          skip + limit, static_cast<int64_t>(ranks.size())));
    std::partial_sort(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(wanted),
                      ranks.end(), before);
    std::vector<uint8_t> stored;
    // A record another opener deleted since it was read is left out.
    for (size_t i = 0; i < wanted && left != 0; ++i)
      if (cursor->ReadRecordImage(records[ranks[i]], stored)) emit(stored.data());
  }
  writer.Finish();
  return 0;
}

}  // namespace kelvane
