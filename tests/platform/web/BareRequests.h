// What the framework's request tests start from: a form with no markup of its own, and a
// request made from a method and a target ("/path?query").
#pragma once

#include <string>

#include "platform/web/WebServer.h"

namespace kelvane::testing {

class TBareForm : public TWebAppForm {
 public:
  static constexpr const char* kClassName = "TBareForm";
  using TWebAppForm::TWebAppForm;
  const char* ClassName() const override { return kClassName; }
};

inline TWebRequestData Request(std::string method, std::string target) {
  TWebRequestData data;
  data.Method = std::move(method);
  const size_t mark = target.find('?');
  data.RawPath = target.substr(0, mark);
  data.QueryString = mark == std::string::npos ? "" : target.substr(mark + 1);
  return data;
}

}  // namespace kelvane::testing
