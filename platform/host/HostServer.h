// THostServer: the HTTP server of the web host, libmicrohttpd in its thread-pool mode.
//
// Every request becomes one THostRequest with an EXTENSION_CONTROL_BLOCK and goes to the
// module's HttpExtensionProc once its body is in. A request the module leaves pending
// (HSE_STATUS_PENDING) suspends its connection until the module calls DoneWithSession from
// any thread; the connection is then resumed and the answer sent.
// Ownership: the server owns the daemon; each THostRequest is owned jointly by the
//   connection and, while pending, by the module, and freed by whichever lets go last.
// Thread use: Start and Stop on the main thread; the callbacks run on the daemon's threads
//   and the module's threads.
//
//   request life:  URI logged -> headers -> body chunks -> HttpExtensionProc
//                     |  SUCCESS/ERROR: answer queued at once
//                     |  PENDING: suspend ... DoneWithSession -> resume -> answer queued
//                  -> completed (freed when the module has let go too)
// Invariants:
//   1. A body larger than MaxBodyBytes never reaches the module: a declared length gets 413,
//      a chunked body that grows past it closes the connection.
//   2. A pending request's connection is resumed exactly once, by DoneWithSession.
//   3. Stop() is called only after the module's TerminateExtension returned, so no request is
//      pending any more.
#pragma once

#include <microhttpd.h>

#include <string>

#include "platform/host/ExtensionModule.h"
#include "platform/host/HostOptions.h"

namespace kelvane {

class THostServer {
 public:
  THostServer(const THostOptions& options, TExtensionModule& module);
  ~THostServer();
  THostServer(const THostServer&) = delete;
  THostServer& operator=(const THostServer&) = delete;

  // Starts listening. Returns false with `error` set when the address cannot be bound.
  bool Start(std::string& error);
  // The port actually bound (the chosen one when the options asked for port 0).
  uint16_t Port() const { return port_; }
  // Stops accepting connections; requests already in progress go on.
  void Quiesce();
  // Closes every connection and stops the daemon's threads.
  void Stop();

  const THostOptions& Options() const { return options_; }
  TExtensionModule& Module() { return module_; }

 private:
  const THostOptions& options_;
  TExtensionModule& module_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace kelvane
