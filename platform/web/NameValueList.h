// TNameValueList: an ordered list of "name=value" lines, the form in which request fields
// reach the application.
//
// A plain value; copy it freely. Thread use: none shared.
// Invariants:
//   1. The name of a line is the text before its first '='; a line without '=' is all name
//      with an empty value.
//   2. Values(name) compares names without regard to ASCII letter case and returns the value
//      of the first line with that name, or "" when no line has it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

class TNameValueList {
 public:
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int index) const { return lines_.at(static_cast<size_t>(index)); }
  const std::vector<std::string>& Lines() const { return lines_; }

  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void AddPair(std::string_view name, std::string_view value);
  void AddStrings(const TNameValueList& other);
  void Clear() { lines_.clear(); }

  // Index of the first line named `name`, or -1.
  int IndexOfName(std::string_view name) const;
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  std::string Values(std::string_view name) const;

 private:
  std::vector<std::string> lines_;
};

// Splits an application/x-www-form-urlencoded text ("a=1&b=2") into lines: names and values
// percent-decoded ('+' as a blank), then converted from UTF-8 into `encoding`. Returns false
// with `error` set on a malformed escape or invalid UTF-8.
bool ParseFormFields(std::string_view text, const std::string& encoding, TNameValueList& fields,
                     std::string& error);

}  // namespace kelvane
