/*
 * Stores fields as "name=value" lines and reads them back by cutting each line at its first '='.
 * ParseFormFields cuts the raw text at '&' and '=', decodes both halves and hands them to AddPair,
 * while Values goes through IndexOfName, which scans from the front. There is no index beside
 * lines_, so a lookup takes time in proportion to the list.
 */
#include "platform/web/NameValueList.h"

#include "platform/web/WebEncoding.h"

namespace kelvane {

namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string_view NameOf(std::string_view line) {
  // Without '=' find returns npos, and substr then yields the whole line as the name.
  return line.substr(0, line.find('='));
}

}  // namespace

void TNameValueList::AddPair(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + value.size() + 1);
  line.append(name).append("=").append(value);
  lines_.push_back(std::move(line));
}

void TNameValueList::AddStrings(const TNameValueList& other) {
  lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
}

int TNameValueList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (SameNameIgnoringCase(NameOf(lines_[i]), name)) return static_cast<int>(i);
  }
  return -1;
}

std::string TNameValueList::Names(int index) const {
  return std::string(NameOf((*this)[index]));
}

std::string TNameValueList::ValueFromIndex(int index) const {
  const std::string& line = (*this)[index];
  const size_t mark = line.find('=');
  return mark == std::string::npos ? std::string() : line.substr(mark + 1);
}

std::string TNameValueList::Values(std::string_view name) const {
  const int index = IndexOfName(name);
  return index < 0 ? std::string() : ValueFromIndex(index);
}

bool ParseFormFields(std::string_view text, const std::string& encoding, TNameValueList& fields,
                     std::string& error) {
  size_t start = 0;
  std::string decoded;
  std::string name;
  std::string value;
  // The bound is inclusive: "a=1&" gets a last pass at start 4 with an empty part, which is
  // skipped. A part reaching the end sets start to size + 1 and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // The split comes before decoding, so an escaped separator stays data: "a=1%262" gives the
    // value "1&2".
    const size_t mark = part.find('=');
    const std::string_view rawName = part.substr(0, mark);
    const std::string_view rawValue =
        mark == std::string_view::npos ? std::string_view() : part.substr(mark + 1);
    // Both halves share `decoded`, so the name must be converted before the value is decoded.
    if (!PercentDecode(rawName, true, decoded) || !Utf8ToPageEncoding(decoded, encoding, name) ||
        !PercentDecode(rawValue, true, decoded) || !Utf8ToPageEncoding(decoded, encoding, value)) {
      error = "a request field has a bad percent-encoding or is not valid UTF-8";
      return false;
    }
    fields.AddPair(name, value);
  }
  return true;
}

}  // namespace kelvane
