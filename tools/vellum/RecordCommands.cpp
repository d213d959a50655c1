// The record commands: insert, dump, count, delete.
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

namespace kelvane {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace vellum;

namespace {

// The field number of a UTF-8 field name, 0 when the table has no such field.
uint16_t FieldNumberOf(TDataCursor& cursor, const TTextCodec& codec, const std::string& name) {
  const std::string bytes = codec.Encode(name, "a field name");
  for (uint16_t n = 1; n <= cursor.FieldCount(); ++n)
    if (SameName(cursor.FieldDefinition(n).Name.Get(), bytes)) return n;
  return 0;
}

// The --filter of a command, active on the cursor while it lives: the cursor's filter host
// hands the visible set to the cursor's navigation and record count.
class TToolFilter {
 public:
  TToolFilter(TDataCursor& cursor, const TToolArgs& args, const TTextCodec& codec) : host_(cursor) {
    const std::string text = codec.Encode(args.Option("--filter"), "the filter");
    TFilterSource source;
    source.text = text;
    source.ignoreCase = args.Has("--case-insensitive");
    source.noPartialCompare = args.Has("--no-partial");
    try {
      host_.ActivateFilter(host_.AddFilter(source));
    } catch (const EVellumEngineError& error) {
      // The parser names the symbol it found; at the end of the text that symbol is empty,
      // and the message alone does not say that the filter stopped short.
      const std::string message = error.what();
      if (error.ErrorCode != VELLUM_INVALIDFILTER || message.find("symbol ''") == std::string::npos)
        throw;
      throw Exception(message + " (the filter ends early, after \"" + args.Option("--filter") +
                      "\")");
    }
  }
  // Switches the filter off: the cursor sees every record again.
  void Drop() { host_.DropFilter(nullptr); }

 private:
  TCursorFilterHost host_;
};

std::unique_ptr<TToolFilter> FilterOf(TDataCursor& cursor, const TToolArgs& args,
                                      const TTextCodec& codec) {
  if (!args.Has("--filter")) return nullptr;
  return std::make_unique<TToolFilter>(cursor, args, codec);
}

// Code points of a UTF-8 text (its width in the table format).
size_t Width(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A cell of the table format: control characters as blanks, at most 60 code points.
std::string Cell(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  if (Width(text) <= 60) return text;
  size_t points = 0, i = 0;
  for (; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++points > 59) break;
  return text.substr(0, i) + "\u2026";
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// The auto-increment number a record gives: a whole number, also as text (CSV).
int32_t AutoIncNumberOf(const json& value, const std::string& field) {
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n >= 1 && n <= INT32_MAX) return static_cast<int32_t>(n);
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text.c_str(), &end, 10);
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
  int line = 1;
  size_t i = 0;
  auto fail = [&](int where, const std::string& what) -> void {
    throw Exception(source + ", line " + std::to_string(where) + ": " + what);
  };
  while (i < text.size()) {
    TRow row{line, {}};
    for (;;) {  // one field
      std::string cell;
      if (i < text.size() && text[i] == '"') {
        const int opened = line;
        ++i;
        for (;;) {
          if (i >= text.size()) fail(opened, "a quoted field is not closed");
          const char c = text[i++];
          if (c == '"') {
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
    for (size_t b = 0; b < a; ++b)
      if (UpperName(header[a]) == UpperName(header[b]))
        fail(rows[0].line, "the header names field \"" + header[a] + "\" twice");
  }
  std::vector<TCsvRecord> records;
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].cells.size() != header.size())
      fail(rows[r].line, "the record has " + std::to_string(rows[r].cells.size()) +
                             (rows[r].cells.size() == 1 ? " field" : " fields") + ", the header " +
                             std::to_string(header.size()));
    json object = json::object();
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
    for (const TLine& line : lines) {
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

int CommandDump(const TToolArgs& args) {
  const std::string format = args.Option("--format", "jsonl");
  if (format != "jsonl" && format != "csv" && format != "table")
    throw Exception("Unknown format \"" + format + "\": use jsonl, csv or table");
  TToolSession session(args.positional[0]);
  auto cursor = session.Open(args.positional[1], false);
  const TTextCodec codec(cursor->LanguageId());

  std::vector<uint16_t> fields;
  if (args.Has("--fields")) {
    std::string list = args.Option("--fields");
    std::stringstream items(list);
    std::string name;
    while (std::getline(items, name, ',')) {
      if (name.empty()) continue;
      const uint16_t n = FieldNumberOf(*cursor, codec, name);
      if (n == 0)
        throw Exception("Table \"" + args.positional[1] + "\" has no field \"" + name + "\"");
      fields.push_back(n);
    }
    if (fields.empty()) throw Exception("--fields names no field");
  } else {
    for (uint16_t n = 1; n <= cursor->FieldCount(); ++n) fields.push_back(n);
  }
  std::vector<std::string> names;
  for (uint16_t n : fields) names.push_back(codec.Decode(cursor->FieldDefinition(n).Name.Get()));

  if (args.Has("--index")) {
    const std::string name = args.Option("--index");
    try {
      cursor->SetIndex(codec.Encode(name, "the index name"));
    } catch (const EVellumEngineError& error) {
      throw Exception("Table \"" + args.positional[1] + "\" has no index \"" + name +
                      "\": " + error.what());
    }
  }
  auto filter = FilterOf(*cursor, args, codec);

  std::vector<std::vector<std::string>> rows;  // the table format
  if (format == "csv") {
    std::string header;
    for (size_t i = 0; i < names.size(); ++i) header += (i ? "," : "") + CsvField(names[i]);
    std::printf("%s\r\n", header.c_str());
  }
  std::vector<uint8_t> image(static_cast<size_t>(cursor->RecordSize()));
  cursor->First();
  for (int32_t status = cursor->GetCurrentRecord(image.data()); status == 0;
       status = cursor->Next(image.data())) {
    if (format == "jsonl") {
      ordered_json record = ordered_json::object();
      for (size_t i = 0; i < fields.size(); ++i)
        record[names[i]] = FieldToJson(*cursor, image.data(), fields[i], codec);
      const std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    } else {
      std::vector<std::string> row;
      for (uint16_t n : fields) row.push_back(FieldToText(*cursor, image.data(), n, codec));
      if (format == "csv") {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "," : "") + CsvField(row[i]);
        std::printf("%s\r\n", line.c_str());
      } else {
        for (std::string& cell : row) cell = Cell(std::move(cell));
        rows.push_back(std::move(row));
      }
    }
    cursor->CloseBlobs();
  }
  if (format == "table") {
    std::vector<size_t> widths;
    std::vector<bool> right;
    for (size_t i = 0; i < fields.size(); ++i) {
      const TFieldDescriptor& field = cursor->FieldDefinition(fields[i]);
      right.push_back(field.Type != ftvString && field.Type != ftvBlob && field.Type != ftvBytes &&
                      field.Type != ftvVarBytes && field.Type != ftvDate && field.Type != ftvTime &&
                      field.Type != ftvTimeStamp && field.Type != ftvBoolean);
      size_t width = Width(names[i]);
      for (const auto& row : rows) width = std::max(width, Width(row[i]));
      widths.push_back(width);
    }
    auto print = [&](const std::vector<std::string>& row) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        const std::string pad(widths[i] - Width(row[i]), ' ');
        line +=
            (i ? "  " : "") + (right[i] ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : ""));
      }
      std::printf("%s\n", line.c_str());
    };
    print(names);
    std::vector<std::string> rule;
    for (size_t width : widths) rule.push_back(std::string(width, '-'));
    print(rule);
    for (const auto& row : rows) print(row);
    std::printf("(%zu %s)\n", rows.size(), rows.size() == 1 ? "record" : "records");
  }
  return 0;
}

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
    for (const std::vector<uint8_t>& mark : marks) {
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
