/*
 * Keeps the registered controller and main form classes in two process-wide atomics, and works out
 * the folder and name of the module file when a controller is constructed.
 */
#include "platform/web/ServerController.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "platform/dataset/Exception.h"

namespace kelvane {

namespace {

std::atomic<const TWebServerControllerClass*> gControllerClass{nullptr};
std::atomic<const TWebFormClass*> gMainFormClass{nullptr};

}  // namespace

void LocateModule(std::string& directory, std::string& fileName) {
  Dl_info info{};
  // The lookup uses this function's own address, so the answer is the module holding this code,
  // whatever program loaded it.
  if (dladdr(reinterpret_cast<void*>(&LocateModule), &info) == 0 || info.dli_fname == nullptr) {
    throw Exception("Cannot find the module's own file name");
  }
  std::string path = info.dli_fname;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) throw Exception("Cannot read the working directory");
    // A relative name is joined to the current working directory, so that must still be the one
    // the module was loaded from.
    path = std::string(cwd) + "/" + path;
  }
  // A slash surely exists by now: "/opt/app/x.so" gives "/opt/app/" and "x.so".
  const size_t slash = path.rfind('/');
  directory = path.substr(0, slash + 1);
  fileName = path.substr(slash + 1);
}

TWebServerControllerBase::TWebServerControllerBase() {
  LocateModule(moduleDirectory_, moduleFileName_);
}

TWebSessionList& TWebServerControllerBase::Sessions() const {
  if (sessions_ == nullptr) throw Exception("The web application is not running");
  return *sessions_;
}

void RegisterServerController(const TWebServerControllerClass* controllerClass) {
  gControllerClass = controllerClass;
}

void RegisterMainForm(const TWebFormClass* formClass) {
  gMainFormClass = formClass;
}

const TWebServerControllerClass* RegisteredServerController() {
  return gControllerClass;
}

const TWebFormClass* RegisteredMainForm() {
  return gMainFormClass;
}

}  // namespace kelvane
