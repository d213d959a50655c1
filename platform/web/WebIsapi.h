// The framework's ISAPI glue: what the module's three exports call.
//
// IsapiGetExtensionVersion makes the server controller from the registered class (its
// constructor and OnCreate run), makes the framework's server object and runs it. If a step
// raises, the message is appended as a line to the file beside the module that has the
// module's name with the extension ".err", and the start fails. IsapiHttpExtensionProc hands
// each request to a request thread and returns HSE_STATUS_PENDING; the answer goes back
// through the control block. IsapiTerminateExtension stops the server and frees the
// controller.
// Thread use: start and stop on the host's main thread; requests on any host thread.
// Invariants:
//   1. Every request the glue accepted is answered and DoneWithSession called before
//      IsapiTerminateExtension returns; a request that arrives while stopping gets 503 at once.
//   2. Every answer carries X-Content-Type-Options: nosniff, and Cache-Control: no-store
//      unless the framework set another Cache-Control.
#pragma once

#include <string>

#include "platform/isapi/Isapi.h"

namespace kelvane {

int IsapiGetExtensionVersion(HSE_VERSION_INFO* version);
uint32_t IsapiHttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);
int IsapiTerminateExtension(uint32_t flags);

// Appends `message` as one line to <module folder>/<module name>.err (and to standard error).
void AppendStartupError(const std::string& message);

}  // namespace kelvane
