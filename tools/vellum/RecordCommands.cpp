// The record commands: insert, count, delete (dump: DumpCommand.cpp, update: UpdateCommand.cpp).
#include <unicode/ustring.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/expr/CursorFilterHost.h"
#include "engine/expr/Filter.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "platform/dataset/Exception.h"
#include "tools/vellum/FieldJson.h"
#include "tools/vellum/TextCodec.h"
#include "tools/vellum/ToolCommands.h"
#include "tools/vellum/ToolFilter.h"
#include "tools/vellum/ToolProgress.h"

namespace kelvane {

using nlohmann::json;
using namespace vellum;

namespace {

// The auto-increment number a record gives: a whole number, also as text (CSV).
int32_t AutoIncNumberOf(const json& value, const std::string& field) {
  // This test also accepts unsigned numbers. One of 2^63 or more turns negative as int64_t and
  // then fails the lower bound, so it cannot wrap into the valid range.
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n >= 1 && n <= INT32_MAX) return static_cast<int32_t>(n);
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    // `end` must have reached the closing zero, so "12x" is refused, and errno catches numbers too
    // long for a long long. Empty text needs its own test because strtoll stops at its closing
    // zero too and reports no error.
    if (!text.empty() && *end == '\0' && errno == 0 && n >= 1 && n <= INT32_MAX)
      return static_cast<int32_t>(n);
  }
  throw Exception("Field \"" + field + "\" takes a whole number from 1 to 2147483647");
}

struct TCsvRecord {
  int line;  // the line the record starts on
  json object;
};

// Records of CSV text (RFC 4180): a header line of field names, then one record per line;
// fields separated by commas, a field in double quotes may hold commas, line ends and quotes
// written twice. Lines end in CRLF or LF. An empty field, quoted or not, is a blank value.
std::vector<TCsvRecord> ReadCsvRecords(std::string_view text, const std::string& source) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark
  struct TRow {
    int line;
    std::vector<std::string> cells;
  };
  std::vector<TRow> rows;
  // Counts lines of the text, not records: a line end inside quotes advances it as well, so
  // messages point to the right place after a record that spans several lines.
  int line = 1;
  size_t i = 0;
  // Does not return. The code after each call relies on that, such as the read of text[i] that
  // follows the test for an unclosed field.
  auto fail = [&](int where, const std::string& what) -> void {
    throw Exception(source + ", line " + std::to_string(where) + ": " + what);
  };
  while (i < text.size()) {
    TRow row{line, {}};
    // Each turn adds one cell, so a row has at least one. After a comma the loop runs again even
    // at the end of the text, and "a," therefore gives two cells, the second empty.
    for (;;) {  // one field
      std::string cell;
      if (i < text.size() && text[i] == '"') {
        const int opened = line;
        ++i;
        for (;;) {
          if (i >= text.size()) fail(opened, "a quoted field is not closed");
          const char c = text[i++];
          if (c == '"') {
            // Inside quotes, two quotes in a row stand for one and the field goes on; a single one
            // closes it. The field "a""b" in the text thus yields a"b.
            if (i < text.size() && text[i] == '"') {
              cell.push_back('"');
              ++i;
              continue;
            }
            break;
          }
          if (c == '\n') ++line;
          cell.push_back(c);
        }
        if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n')
          fail(line, "a quoted field must end at a comma or the line's end");
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
          if (text[i] == '"') fail(line, "a quote inside a field that does not start with one");
          cell.push_back(text[i++]);
        }
      }
      row.cells.push_back(std::move(cell));
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      // CR and LF are each optional and are taken together, so CRLF counts as one line end and the
      // last record needs none.
      if (i < text.size() && text[i] == '\r') ++i;
      if (i < text.size() && text[i] == '\n') ++i;
      ++line;
      break;
    }
    // A line with nothing on it carries no record.
    if (row.cells.size() == 1 && row.cells[0].empty()) continue;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return {};
  const std::vector<std::string>& header = rows[0].cells;
  for (size_t a = 0; a < header.size(); ++a) {
    if (header[a].empty())
      fail(rows[0].line, "the header names no field in column " + std::to_string(a + 1));
    // Names are compared in upper case, because "Id" and "ID" would become two keys of the JSON
    // object that both lead to the same table field.
    for (size_t b = 0; b < a; ++b)
      if (UpperName(header[a]) == UpperName(header[b]))
        fail(rows[0].line, "the header names field \"" + header[a] + "\" twice");
  }
  std::vector<TCsvRecord> records;
  for (size_t r = 1; r < rows.size(); ++r) {
    // With equal counts ensured here, the loop below can index the cells by header column. A
    // header without further rows gives no records and no error.
    if (rows[r].cells.size() != header.size())
      fail(rows[r].line, "the record has " + std::to_string(rows[r].cells.size()) +
                             (rows[r].cells.size() == 1 ? " field" : " fields") + ", the header " +
                             std::to_string(header.size()));
    json object = json::object();
    // Cells stay JSON strings, numbers included; FieldFromJson and AutoIncNumberOf both take
    // numbers as text, so the field's type decides the meaning later.
    for (size_t c = 0; c < header.size(); ++c)
      object[header[c]] = rows[r].cells[c].empty() ? json(nullptr) : json(rows[r].cells[c]);
    records.push_back({rows[r].line, std::move(object)});
  }
  return records;
}

}  // namespace

int CommandInsert(const TToolArgs& args) {
  const std::string& table = args.positional[1];
  const std::string format = args.Option("--format", "jsonl");
  if (format != "jsonl" && format != "csv")
    throw Exception("Unknown input format \"" + format + "\": use jsonl or csv");
  std::string input, source = "stdin";
  if (args.positional.size() > 2) {
    source = args.positional[2];
    input = ReadWholeFile(source);
  } else {
    std::ostringstream all;
    all << std::cin.rdbuf();
    input = all.str();
  }
  TToolSession session(args.positional[0]);
  auto original = session.Open(table, true);
  const TTextCodec codec(original->LanguageId());

  // Every line is read and its keys matched before the first record is written.
  struct TLine {
    int number;
    json object;
    std::vector<std::pair<uint16_t, const json*>> values;
  };
  std::vector<TLine> lines;
  if (format == "csv") {
    for (TCsvRecord& record : ReadCsvRecords(input, source))
      lines.push_back({record.line, std::move(record.object), {}});
  } else {
    std::istringstream stream(input);
    std::string text;
    for (int number = 1; std::getline(stream, text); ++number) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.find_first_not_of(" \t") == std::string::npos) continue;
      json object = ParseJson(text, source, number);
      if (!object.is_object())
        throw Exception(source + ", line " + std::to_string(number) +
                        ": a record must be a JSON object");
      lines.push_back({number, std::move(object), {}});
    }
  }
  auto at = [&](int line) { return source + ", line " + std::to_string(line) + ": "; };
  uint16_t autoIncField = 0;
  for (uint16_t n = 1; n <= original->FieldCount(); ++n)
    if (IsAutoIncField(original->FieldDefinition(n))) autoIncField = n;
  const bool keepNumbers = args.Has("--keep-numbers");
  for (TLine& line : lines) {
    bool hasNumber = false;
    for (const auto& item : line.object.items()) {
      const uint16_t n = FieldNumberOf(*original, codec, item.key());
      if (n == 0)
        throw Exception(at(line.number) + "table \"" + table + "\" has no field \"" + item.key() +
                        "\"");
      if (n == autoIncField && !item.value().is_null()) {
        if (!keepNumbers)
          throw Exception(at(line.number) + "field \"" + item.key() +
                          "\" is numbered by the engine (use --keep-numbers to keep given "
                          "numbers)");
        hasNumber = true;
      }
      line.values.emplace_back(n, &item.value());
    }
    if (keepNumbers && autoIncField != 0 && !hasNumber)
      throw Exception(at(line.number) +
                      "--keep-numbers needs a number for the auto-increment field");
  }
  if (lines.empty()) {
    std::printf("0 records inserted\n");
    return 0;
  }

  // The records are one write of the table: committed together once every one is in, or
  // rolled back through the table's journal.
  TDataCursor& cursor = *original;
  cursor.KeepAutoIncNumbers = keepNumbers;
  TToolWrite write(cursor);
  try {
    std::vector<uint8_t> image(static_cast<size_t>(cursor.RecordSize()));
    TProgressLine progress("inserting", static_cast<int64_t>(lines.size()), "records");
    for (const TLine& line : lines) {
      progress.Done(&line - lines.data());
      try {
        cursor.InitRecord(image.data());
        for (const auto& [n, value] : line.values) {
          if (n == autoIncField) {
            const int32_t number =
                AutoIncNumberOf(*value, codec.Decode(cursor.FieldDefinition(n).Name.Get()));
            SetAutoIncOfImage(image.data(), number);
            continue;
          }
          FieldFromJson(cursor, image.data(), n, *value, codec);
        }
        cursor.PostInsert(image.data(), false);
      } catch (const std::exception& error) {
        throw Exception(at(line.number) + error.what());
      }
    }
    write.Commit();
  } catch (const std::exception& error) {
    throw Exception(error.what() + write.Undo("nothing was inserted"));
  }
  const size_t done = lines.size();
  std::printf("%zu %s inserted\n", done, done == 1 ? "record" : "records");
  return 0;
}

// `filter` is not used by name, yet it must stay in scope: while it is active, RecordCount gives
// the number of matching records and not of the whole table.
int CommandCount(const TToolArgs& args) {
  TToolSession session(args.positional[0]);
  auto cursor = session.Open(args.positional[1], false);
  const TTextCodec codec(cursor->LanguageId());
  auto filter = FilterOf(*cursor, args, codec);
  std::printf("%d\n", cursor->RecordCount());
  return 0;
}

int CommandDelete(const TToolArgs& args) {
  if (!args.Has("--filter"))
    throw Exception("delete needs --filter (--filter TRUE deletes every record)");
  const std::string& table = args.positional[1];
  TToolSession session(args.positional[0]);
  auto cursor = session.Open(table, true);
  // The deletes are one write of the table, as the inserts of insert are.
  TToolWrite write(*cursor);
  int32_t deleted = 0;
  try {
    const TTextCodec codec(cursor->LanguageId());
    auto filter = FilterOf(*cursor, args, codec);
    std::vector<uint8_t> image(static_cast<size_t>(cursor->RecordSize()));
    // The matching records are marked first and deleted with the filter off, so that what is
    // deleted is exactly what the filter matched before the first delete.
    std::vector<std::vector<uint8_t>> marks;
    cursor->First();
    for (int32_t status = cursor->GetCurrentRecord(image.data()); status == 0;
         status = cursor->Next(image.data()))
      marks.push_back(cursor->GetBookmark());
    filter->Drop();
    TProgressLine progress("deleting", static_cast<int64_t>(marks.size()), "records");
    for (const std::vector<uint8_t>& mark : marks) {
      progress.Done(&mark - marks.data());
      if (!cursor->GoToBookmark(mark) || cursor->GetCurrentRecord(image.data()) != 0) continue;
      cursor->DeleteRecord(image.data(), false);
      ++deleted;
    }
    filter.reset();
    write.Commit();
  } catch (const std::exception& error) {
    throw Exception(error.what() + write.Undo("nothing was deleted"));
  }
  std::printf("%d %s deleted\n", deleted, deleted == 1 ? "record" : "records");
  return 0;
}

}  // namespace kelvane
