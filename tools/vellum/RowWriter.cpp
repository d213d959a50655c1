#include "tools/vellum/RowWriter.h"

#include <algorithm>
#include <cstdio>

#include "platform/dataset/Exception.h"

namespace kelvane {

using nlohmann::json;

namespace {

constexpr size_t kMaxCellWidth = 60;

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
  if (Width(text) <= kMaxCellWidth) return text;
  size_t points = 0, i = 0;
  for (; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++points > kMaxCellWidth - 1) break;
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

std::string JsonText(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

TOutputFormat OutputFormatOf(std::string_view name) {
  if (name == "jsonl") return TOutputFormat::Jsonl;
  if (name == "json") return TOutputFormat::Json;
  if (name == "csv") return TOutputFormat::Csv;
  if (name == "table") return TOutputFormat::Table;
  throw Exception("Unknown format \"" + std::string(name) + "\": use jsonl, json, csv or table");
}

std::string CellText(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) text += (i ? ", " : "") + CellText(value[i]);
    return text;
  }
  return JsonText(value);
}

TRowWriter::TRowWriter(TOutputFormat format, std::vector<std::string> names,
                       std::vector<bool> right, std::string singular, std::string plural)
    : format_(format),
      names_(std::move(names)),
      right_(std::move(right)),
      singular_(std::move(singular)),
      plural_(std::move(plural)) {
  right_.resize(names_.size(), false);
  for (const std::string& name : names_) keys_.push_back(JsonText(json(name)) + ":");
  if (format_ == TOutputFormat::Csv) {
    std::string header;
    for (size_t i = 0; i < names_.size(); ++i) header += (i ? "," : "") + CsvField(names_[i]);
    Line(header + "\r");
  }
}

void TRowWriter::Line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void TRowWriter::AddValues(const std::vector<json>& values) {
  if (!WantsJson()) {
    std::vector<std::string> texts;
    for (const json& value : values) texts.push_back(CellText(value));
    AddTexts(std::move(texts));
    return;
  }
  // The array's objects end their lines with the comma that parts them from the next one.
  std::string line = format_ == TOutputFormat::Json ? (rows_ == 0 ? "[{" : ",\n{") : "{";
  for (size_t i = 0; i < values.size() && i < keys_.size(); ++i) {
    if (i) line.push_back(',');
    line += keys_[i];
    line += JsonText(values[i]);
  }
  line.push_back('}');
  ++rows_;
  if (format_ == TOutputFormat::Json)
    std::fwrite(line.data(), 1, line.size(), stdout);
  else
    Line(line);
}

void TRowWriter::AddTexts(std::vector<std::string> texts) {
  ++rows_;
  if (format_ == TOutputFormat::Table) {
    for (std::string& cell : texts) cell = Cell(std::move(cell));
    held_.push_back(std::move(texts));
    return;
  }
  if (format_ != TOutputFormat::Csv) {
    std::vector<json> values(texts.begin(), texts.end());
    --rows_;
    AddValues(values);
    return;
  }
  std::string line;
  for (size_t i = 0; i < texts.size(); ++i) line += (i ? "," : "") + CsvField(texts[i]);
  Line(line + "\r");
}

void TRowWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (format_ == TOutputFormat::Json) {
    if (rows_ == 0)
      Line("[]");
    else
      Line("]");
    return;
  }
  if (format_ != TOutputFormat::Table) return;
  std::vector<size_t> widths;
  for (size_t i = 0; i < names_.size(); ++i) {
    size_t width = Width(names_[i]);
    for (const auto& row : held_) width = std::max(width, Width(row[i]));
    widths.push_back(width);
  }
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string pad(widths[i] - Width(row[i]), ' ');
      line +=
          (i ? "  " : "") + (right_[i] ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : ""));
    }
    // Blank cells at the end of a row leave no blanks at the end of its line.
    line.erase(line.find_last_not_of(' ') + 1);
    Line(line);
  };
  print(names_);
  std::vector<std::string> rule;
  for (size_t width : widths) rule.push_back(std::string(width, '-'));
  print(rule);
  for (const auto& row : held_) print(row);
  Line("(" + std::to_string(held_.size()) + " " + (held_.size() == 1 ? singular_ : plural_) + ")");
}

}  // namespace kelvane
