// The record commands: insert, dump, count, delete.
#include <unicode/ustring.h>

#include <cstdio>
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
#include "engine/storage/FieldTypes.h"
#include "engine/storage/TableDefinition.h"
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
    host_.ActivateFilter(host_.AddFilter(source));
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

}  // namespace

int CommandInsert(const TToolArgs& args) {
  const std::string& table = args.positional[1];
  std::string input;
  if (args.positional.size() > 2) {
    input = ReadWholeFile(args.positional[2]);
  } else {
    std::ostringstream all;
    all << std::cin.rdbuf();
    input = all.str();
  }
  TToolSession session(args.positional[0]);
  auto cursor = session.Open(table, true);
  const TTextCodec codec(cursor->LanguageId());

  // Every line is read and its keys matched before the first record is written.
  struct TLine {
    int number;
    json object;
    std::vector<std::pair<uint16_t, const json*>> values;
  };
  std::vector<TLine> lines;
  std::istringstream stream(input);
  std::string text;
  for (int number = 1; std::getline(stream, text); ++number) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    json object = json::parse(text, nullptr, false);
    if (object.is_discarded()) {
      try {
        object = json::parse(text);
      } catch (const json::parse_error& error) {
        throw Exception("line " + std::to_string(number) + ": not valid JSON: " + error.what());
      }
    }
    if (!object.is_object())
      throw Exception("line " + std::to_string(number) + ": a record must be a JSON object");
    lines.push_back({number, std::move(object), {}});
  }
  uint16_t autoIncField = 0;
  for (uint16_t n = 1; n <= cursor->FieldCount(); ++n)
    if (IsAutoIncField(cursor->FieldDefinition(n))) autoIncField = n;
  const bool keepNumbers = args.Has("--keep-numbers");
  for (TLine& line : lines) {
    bool hasNumber = false;
    for (const auto& item : line.object.items()) {
      const uint16_t n = FieldNumberOf(*cursor, codec, item.key());
      if (n == 0)
        throw Exception("line " + std::to_string(line.number) + ": table \"" + table +
                        "\" has no field \"" + item.key() + "\"");
      if (n == autoIncField && !item.value().is_null()) {
        if (!keepNumbers)
          throw Exception(
              "line " + std::to_string(line.number) + ": field \"" + item.key() +
              "\" is numbered by the engine (use --keep-numbers to keep given numbers)");
        hasNumber = true;
      }
      line.values.emplace_back(n, &item.value());
    }
    if (keepNumbers && autoIncField != 0 && !hasNumber)
      throw Exception("line " + std::to_string(line.number) +
                      ": --keep-numbers needs a number for the auto-increment field");
  }

  cursor->KeepAutoIncNumbers = keepNumbers;
  std::vector<uint8_t> image(static_cast<size_t>(cursor->RecordSize()));
  size_t done = 0;
  for (const TLine& line : lines) {
    try {
      cursor->InitRecord(image.data());
      for (const auto& [n, value] : line.values) {
        if (n == autoIncField) {
          const int32_t number = value->get<int32_t>();
          std::memcpy(image.data() + kAutoIncOffset, &number, 4);
          continue;
        }
        FieldFromJson(*cursor, image.data(), n, *value, codec);
      }
      cursor->PostInsert(image.data(), false);
    } catch (const std::exception& error) {
      cursor->CancelEdit();
      std::string message = "line " + std::to_string(line.number) + ": " + error.what();
      if (done > 0)
        message += " (" + std::to_string(done) + (done == 1 ? " record" : " records") +
                   " inserted before it)";
      throw Exception(message);
    }
    ++done;
  }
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

  if (args.Has("--index")) cursor->SetIndex(codec.Encode(args.Option("--index"), "the index name"));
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
    std::printf("(%zu records)\n", rows.size());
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
  TToolSession session(args.positional[0]);
  auto cursor = session.Open(args.positional[1], true);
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
  int32_t deleted = 0;
  for (const std::vector<uint8_t>& mark : marks) {
    if (!cursor->GoToBookmark(mark) || cursor->GetCurrentRecord(image.data()) != 0) continue;
    cursor->DeleteRecord(image.data(), false);
    ++deleted;
  }
  std::printf("%d %s deleted\n", deleted, deleted == 1 ? "record" : "records");
  return 0;
}

}  // namespace kelvane
