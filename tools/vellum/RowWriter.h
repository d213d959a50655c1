// TRowWriter: rows of named columns on stdout in one of the tool's output formats, for dump
// and list:
//
//   jsonl  one JSON object per row and line, keys in column order
//   json   one JSON array of those objects, one object per line ("[]" when there is none)
//   csv    a header line of the column names, then one line per row (RFC 4180 quoting, CRLF
//          line ends, a blank value as an empty field)
//   table  aligned columns for people: the names, a rule, the rows, then "(N records)"; a
//          cell shows at most 60 characters (cut with "…"), control characters as blanks,
//          and numbers align right
//
// The JSON formats take JSON values (AddValues), the text formats texts (AddTexts); a caller
// asks WantsJson() to make only the kind its format prints. The table format holds its rows
// until Finish (the widths need every row); the others print each row as it comes.
//
// Ownership: owns the held rows. Thread use: one thread.
// Invariants:
//   1. Every row has one value per column.
//   2. Finish prints what ends the output (the array's "]", the table) once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvane {

enum class TOutputFormat { Jsonl, Json, Csv, Table };

// The format of a --format value; raises naming the formats for any other.
TOutputFormat OutputFormatOf(std::string_view name);

class TRowWriter {
 public:
  // `right`: the columns that align right in the table format. `singular` and `plural` name a
  // row in the table format's count ("record", "records").
  TRowWriter(TOutputFormat format, std::vector<std::string> names, std::vector<bool> right,
             std::string singular, std::string plural);
  TRowWriter(const TRowWriter&) = delete;
  TRowWriter& operator=(const TRowWriter&) = delete;

  bool WantsJson() const {
    return format_ == TOutputFormat::Jsonl || format_ == TOutputFormat::Json;
  }
  void AddValues(const std::vector<nlohmann::json>& values);
  void AddTexts(std::vector<std::string> texts);
  void Finish();
  int64_t Rows() const { return rows_; }

 private:
  void Line(const std::string& line);

  TOutputFormat format_;
  std::vector<std::string> names_;
  std::vector<std::string> keys_;  // "\"name\":" of each column
  std::vector<bool> right_;
  std::string singular_, plural_;
  std::vector<std::vector<std::string>> held_;  // the table format's rows
  int64_t rows_ = 0;
  bool finished_ = false;
};

// A JSON value as a cell of the text formats: a string as it is, null as "", a number or
// true/false as JSON writes it, a list as its items joined by ", ".
std::string CellText(const nlohmann::json& value);

}  // namespace kelvane
