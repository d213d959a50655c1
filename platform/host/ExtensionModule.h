// TExtensionModule: one extension module loaded into the host with dlopen.
//
// Owns the library handle; the destructor unloads it. Start() calls GetExtensionVersion,
// Stop() calls TerminateExtension; the host calls HttpExtensionProc through Proc().
// Thread use: Load, Start and Stop on the main thread; Proc from any thread between them.
// Invariants:
//   1. Proc() is only called after Start() returned true and before Stop().
//   2. Stop() calls TerminateExtension at most once, and only after a successful Start().
#pragma once

#include <string>

#include "platform/isapi/Isapi.h"

namespace kelvane {

class TExtensionModule {
 public:
  TExtensionModule() = default;
  ~TExtensionModule();
  TExtensionModule(const TExtensionModule&) = delete;
  TExtensionModule& operator=(const TExtensionModule&) = delete;

  // Loads the library and finds its three exports. Returns false with `error` set otherwise.
  bool Load(const std::string& path, std::string& error);
  // Calls GetExtensionVersion. Returns false with `error` set when the module refuses.
  bool Start(std::string& error);
  void Stop();

  PFN_HTTPEXTENSIONPROC Proc() const { return httpExtensionProc_; }
  const std::string& Description() const { return description_; }

 private:
  void* handle_ = nullptr;
  PFN_GETEXTENSIONVERSION getExtensionVersion_ = nullptr;
  PFN_HTTPEXTENSIONPROC httpExtensionProc_ = nullptr;
  PFN_TERMINATEEXTENSION terminateExtension_ = nullptr;
  bool started_ = false;
  std::string path_;
  std::string description_;
};

}  // namespace kelvane
