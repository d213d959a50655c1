// TWebServerController: the guide's server controller.
//
// One per module, made by the framework at start from the registered class and freed at
// stop. Its constructor applies the designed settings, then the module settings from
// KelvaneGuide.conf (a bad file makes the constructor throw, and the module does not start).
// Its four handlers are bound to the controller's events by name. Unless the settings switch it
// off, the constructor also builds the book image (app/BookImage.h) that new sessions clone.
// Thread use: the handlers run on request threads, many at a time; they share the controller's
//   settings, which are read-only once the module runs, and the book shelf, which guards
//   itself.
#pragma once

#include <memory>
#include <string>

#include "app/BookImage.h"
#include "app/ModuleSettings.h"
#include "app/WebFramework.h"

namespace kelvane {

class TWebServerController : public TWebServerControllerBase {
 public:
  static constexpr const char* kClassName = "TWebServerController";

  TWebServerController();

  // OnCreate: sets CacheDir.
  void WebServerControllerBaseCreate(TWebServerControllerBase& Sender);
  // OnNewSession: a browser session starts.
  void WebServerControllerBaseNewSession(TWebApplication& ASession,
                                         const TWebFormClass*& VMainForm);
  // OnBeforeDispatch: every request, before the framework's own dispatching.
  void WebServerControllerBaseBeforeDispatch(TWebServerControllerBase& Sender, TWebRequest& Request,
                                             TWebResponse& Response, bool& Handled);
  // OnBackButton: a browser submitted a page older than its session's current one; the
  // session ends and the browser goes to the guides home page.
  void WebServerControllerBaseBackButton(int ASubmittedSequence, int ACurrentSequence,
                                         const std::string& AFormName, bool& VHandled,
                                         bool& VExecute);

  const TModuleSettings& Settings() const { return settings_; }
  // The shared book image's shelf; nullptr when the settings switch the image off.
  TBookShelf* BookShelf() const { return shelf_.get(); }

 private:
  TModuleSettings settings_;
  std::unique_ptr<TBookShelf> shelf_;
};

// Unit start and stop: register and withdraw the controller class.
void KelvaneServerControllerInitialize();
void KelvaneServerControllerFinalize();

}  // namespace kelvane
