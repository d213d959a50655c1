// TWebRequest, TWebResponse: one HTTP request as the framework and the application see it,
// and the answer they build for it.
//
// The framework makes both for every request on the request thread that serves it and frees
// them when the answer is sent; handlers only borrow them. Thread use: that one thread.
// Invariants:
//   1. PathInfo() is the percent-decoded path (bytes as sent, UTF-8 by convention); RawPath()
//      is the path as sent.
//   2. QueryStringFields() and BodyFields() hold name=value lines whose names and values are
//      already converted from UTF-8 into the page encoding. BodyFields() is filled only for an
//      application/x-www-form-urlencoded body.
//   3. A request whose query or form body has a malformed escape or invalid UTF-8 is refused
//      (EWebBadRequest) before any handler sees it.
//   4. The response body is sent as it is: SetResponseText takes text in the page encoding,
//      and ContentType() names that encoding unless a handler changes it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/dataset/Exception.h"
#include "platform/web/NameValueList.h"

namespace kelvane {

// A request the framework refuses with 400.
class EWebBadRequest : public Exception {
 public:
  using Exception::Exception;
};

struct TWebRequestData {
  std::string Method;
  std::string RawPath;
  std::string QueryString;
  std::string ContentType;
  std::string Content;
  std::string RemoteAddr;
  std::string UserAgent;
  // The request headers of conditional and partial requests (Range, If-Range,
  // If-None-Match, If-Modified-Since), as sent; the file server answers them.
  std::vector<std::pair<std::string, std::string>> Headers;
};

class TWebRequest {
 public:
  // Throws EWebBadRequest when the path, the query or a form body cannot be decoded.
  TWebRequest(TWebRequestData data, const std::string& pageEncoding);

  const std::string& Method() const { return data_.Method; }
  const std::string& RawPath() const { return data_.RawPath; }
  const std::string& PathInfo() const { return path_; }
  const std::string& Query() const { return data_.QueryString; }
  const std::string& ContentType() const { return data_.ContentType; }
  const std::string& Content() const { return data_.Content; }
  const std::string& RemoteAddr() const { return data_.RemoteAddr; }
  const std::string& UserAgent() const { return data_.UserAgent; }
  // The value of one of Headers, name compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;

  const TNameValueList& QueryStringFields() const { return queryFields_; }
  const TNameValueList& BodyFields() const { return bodyFields_; }

  // The framework's own look-up: the query string's field when it has one by that name,
  // else the body's.
  std::string FieldValue(std::string_view name) const;

 private:
  TWebRequestData data_;
  std::string path_;
  TNameValueList queryFields_;
  TNameValueList bodyFields_;
};

class TWebResponse {
 public:
  explicit TWebResponse(const std::string& pageEncoding);

  // Sets the body; the text is sent byte for byte.
  void SetResponseText(std::string text) { content_ = std::move(text); }
  const std::string& Content() const { return content_; }

  int StatusCode() const { return statusCode_; }
  void SetStatusCode(int code) { statusCode_ = code; }
  const std::string& ContentType() const { return contentType_; }
  void SetContentType(std::string type) { contentType_ = std::move(type); }

  // Adds a header; CR and LF in name or value are refused by the host.
  void AddHeader(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

  // Drops everything set so far: status 200, the HTML content type, no headers, no body.
  void Clear();

  // Makes the answer a 302 to `url` with a short page that links to it.
  void SendRedirect(const std::string& url);

  // Makes the open file `fd` of `size` bytes the body; the response owns fd from here on.
  void SendFile(int fd, uint64_t size, std::string contentType);
  // Hands the file over to the caller (the ISAPI glue), or -1 when the body is text.
  int ReleaseFile();
  uint64_t FileSize() const { return fileSize_; }

  ~TWebResponse();
  TWebResponse(const TWebResponse&) = delete;
  TWebResponse& operator=(const TWebResponse&) = delete;

 private:
  int statusCode_ = 200;
  std::string pageEncoding_;
  std::string contentType_;
  std::string content_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int fd_ = -1;
  uint64_t fileSize_ = 0;
};

// "text/html; charset=<encoding>"
std::string HtmlContentType(const std::string& pageEncoding);

}  // namespace kelvane
