// TWebMainForm: the guide's main page.
//
// One per browser session, made by the framework when the session starts and owned by it.
// The form has no controls and no handlers: its page is its HTML template,
// templates/TWebMainForm.html, through its template processor (the form's LayoutMgr).
// Thread use: the session's lock holder.
#pragma once

#include "app/WebFramework.h"

namespace kelvane {

class TWebMainForm : public TWebAppForm {
 public:
  static constexpr const char* kClassName = "TWebMainForm";

  explicit TWebMainForm(TWebApplication& application);
  const char* ClassName() const override { return kClassName; }

  TWebTemplateProcessorHTML WebTemplateProcessorHTML1;
};

// Unit start and stop: register and withdraw the main form class.
void uMainInitialize();
void uMainFinalize();

}  // namespace kelvane
