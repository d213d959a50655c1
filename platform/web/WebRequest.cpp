/*
 * Decodes a request fully while it is being constructed, so a malformed one throws before a
 * handler can see it, and gathers the answer for the host glue to send. The response holds either
 * text or an open file; it owns the descriptor until ReleaseFile hands it on, and otherwise closes
 * it itself.
 */
#include "platform/web/WebRequest.h"

#include <strings.h>
#include <unistd.h>

#include "platform/web/WebEncoding.h"

namespace kelvane {

namespace {

// Compares the media type without regard to case and allows parameters after it:
// "application/x-www-form-urlencoded; charset=UTF-8" matches, while a longer type name with the
// same beginning does not.
bool IsFormBody(const std::string& contentType) {
  static const std::string kForm = "application/x-www-form-urlencoded";
  if (contentType.size() < kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    char c = contentType[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kForm[i]) return false;
  }
  return contentType.size() == kForm.size() || contentType[kForm.size()] == ';' ||
         contentType[kForm.size()] == ' ';
}

}  // namespace

std::string HtmlContentType(const std::string& pageEncoding) {
  return "text/html; charset=" + pageEncoding;
}

TWebRequest::TWebRequest(TWebRequestData data, const std::string& pageEncoding)
    : data_(std::move(data)) {
  if (!PercentDecode(data_.RawPath, false, path_)) {
    throw EWebBadRequest("the request path has a bad percent-encoding");
  }
  std::string error;
  if (!ParseFormFields(data_.QueryString, pageEncoding, queryFields_, error)) {
    throw EWebBadRequest(error);
  }
  if (IsFormBody(data_.ContentType) &&
      !ParseFormFields(data_.Content, pageEncoding, bodyFields_, error)) {
    throw EWebBadRequest(error);
  }
}

std::string TWebRequest::Header(std::string_view name) const {
  for (const auto& [header, value] : data_.Headers) {
    // Lengths are compared first because `name` need not end in a NUL. The first matching header
    // wins.
    if (header.size() == name.size() && strncasecmp(header.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

std::string TWebRequest::FieldValue(std::string_view name) const {
  // Presence decides, not content: a field in the query string hides the body's field even when
  // its value is empty.
  const int index = queryFields_.IndexOfName(name);
  if (index >= 0) return queryFields_.ValueFromIndex(index);
  return bodyFields_.Values(name);
}

TWebResponse::TWebResponse(const std::string& pageEncoding)
    : pageEncoding_(pageEncoding), contentType_(HtmlContentType(pageEncoding)) {}

void TWebResponse::Clear() {
  statusCode_ = 200;
  contentType_ = HtmlContentType(pageEncoding_);
  content_.clear();
  headers_.clear();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  fileSize_ = 0;
}

TWebResponse::~TWebResponse() {
  if (fd_ >= 0) close(fd_);
}

void TWebResponse::AddHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

void TWebResponse::SendRedirect(const std::string& url) {
  statusCode_ = 302;
  // The header carries the URL as given; only the link in the page is HTML-escaped.
  AddHeader("Location", url);
  content_ =
      "<!DOCTYPE html><html><body><a href=\"" + HtmlEscape(url) + "\">Continue</a></body></html>";
}

void TWebResponse::SendFile(int fd, uint64_t size, std::string contentType) {
  // A file set earlier is closed here, since its descriptor would otherwise be lost.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  fileSize_ = size;
  contentType_ = std::move(contentType);
  content_.clear();
}

int TWebResponse::ReleaseFile() {
  const int fd = fd_;
  // Clearing the member passes ownership to the caller and keeps the destructor and Clear from
  // closing the file.
  fd_ = -1;
  return fd;
}

}  // namespace kelvane
