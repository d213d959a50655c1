// KelvaneGuide: the module's exports and the order in which its units start and stop.
//
// The web host calls GetExtensionVersion once, HttpExtensionProc for every request and
// TerminateExtension before it unloads the module. The exports belong to the framework's
// ISAPI glue; around them the units start in dependency order and finish in reverse.
// Thread use: start and stop on the host's main thread.
#include <cstddef>

#include "app/KelvaneServerController.h"
#include "app/uMain.h"
#include "engine/components/VellumSession.h"
#include "platform/dataset/Exception.h"
#include "platform/web/WebIsapi.h"

namespace kelvane {
namespace {

struct TUnit {
  const char* Name;
  void (*Initialize)();
  void (*Finalize)();
};

// The units in the order they start. The engine starts with the first activation of a
// session; the component unit makes the session list and the default session before the
// application's own units. UserSessionUnit has nothing to start.
constexpr TUnit kUnits[] = {
    {"VellumSession", &vellum::StartComponents, &vellum::StopComponents},
    {"uMain", &uMainInitialize, &uMainFinalize},
    {"KelvaneServerController", &KelvaneServerControllerInitialize,
     &KelvaneServerControllerFinalize},
};
constexpr size_t kUnitCount = sizeof kUnits / sizeof kUnits[0];

size_t gStartedUnits = 0;

void FinalizeUnits() {
  while (gStartedUnits > 0) {
    --gStartedUnits;
    if (kUnits[gStartedUnits].Finalize != nullptr) kUnits[gStartedUnits].Finalize();
  }
}

bool InitializeUnits() {
  try {
    for (; gStartedUnits < kUnitCount; ++gStartedUnits) {
      if (kUnits[gStartedUnits].Initialize != nullptr) kUnits[gStartedUnits].Initialize();
    }
    return true;
  } catch (const std::exception& error) {
    AppendStartupError(std::string(kUnits[gStartedUnits].Name) + ": " + error.what());
    FinalizeUnits();
    return false;
  }
}

}  // namespace
}  // namespace kelvane

extern "C" {

__attribute__((visibility("default"))) int GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  if (!kelvane::InitializeUnits()) return 0;
  if (kelvane::IsapiGetExtensionVersion(pVer) == 0) {
    kelvane::FinalizeUnits();
    return 0;
  }
  return 1;
}

__attribute__((visibility("default"))) uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  return kelvane::IsapiHttpExtensionProc(pECB);
}

__attribute__((visibility("default"))) int TerminateExtension(uint32_t dwFlags) {
  const int result = kelvane::IsapiTerminateExtension(dwFlags);
  kelvane::FinalizeUnits();
  return result;
}

}  // extern "C"
