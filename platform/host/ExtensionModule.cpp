/*
 * Loads an extension library, resolves its three entry points and brackets its use between
 * GetExtensionVersion and TerminateExtension. Load must succeed before Start, because Start calls
 * through the pointer Load resolved. The started_ flag ties Start, Stop and the destructor
 * together, so the module is terminated once for each start it accepted.
 */
#include "platform/host/ExtensionModule.h"

#include <dlfcn.h>

#include <cstring>

namespace kelvane {

TExtensionModule::~TExtensionModule() {
  // Must come before dlclose, since TerminateExtension is code inside the library being unloaded.
  Stop();
  if (handle_ != nullptr) dlclose(handle_);
}

bool TExtensionModule::Load(const std::string& path, std::string& error) {
  path_ = path;
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the module's symbols from resolving those of libraries loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    error = "cannot load the module " + path + ": " + (reason != nullptr ? reason : "unknown");
    return false;
  }
  getExtensionVersion_ =
      reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(handle_, "GetExtensionVersion"));
  httpExtensionProc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(handle_, "HttpExtensionProc"));
  terminateExtension_ =
      reinterpret_cast<PFN_TERMINATEEXTENSION>(dlsym(handle_, "TerminateExtension"));
  if (getExtensionVersion_ == nullptr || httpExtensionProc_ == nullptr ||
      terminateExtension_ == nullptr) {
    error = "the module " + path +
            " lacks one of GetExtensionVersion, HttpExtensionProc, TerminateExtension";
    return false;
  }
  return true;
}

bool TExtensionModule::Start(std::string& error) {
  HSE_VERSION_INFO info;
  std::memset(&info, 0, sizeof info);
  if (getExtensionVersion_(&info) == 0) {
    error = "the module " + path_ + " refused to start (GetExtensionVersion failed); its .err " +
            "file beside it tells why";
    return false;
  }
  info.lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';
  description_ = info.lpszExtensionDesc;
  // Set before the version check, because the module has already accepted the start: the Stop() on
  // a mismatch would otherwise return without terminating it.
  started_ = true;
  // The major version is in the high 16 bits, so 0x00050001 gives 5; the minor version is not
  // compared.
  if ((info.dwExtensionVersion >> 16) != HSE_VERSION_MAJOR) {
    error = "the module " + path_ + " was built for interface version " +
            std::to_string(info.dwExtensionVersion >> 16) + ", the host speaks " +
            std::to_string(HSE_VERSION_MAJOR);
    Stop();
    return false;
  }
  return true;
}

void TExtensionModule::Stop() {
  if (!started_) return;
  // Cleared before the call, so a later Stop(), such as the destructor's, does nothing.
  started_ = false;
  terminateExtension_(HSE_TERM_MUST_UNLOAD);
}

}  // namespace kelvane
