// THostServer: the HTTP/1.1 server of the web host, on Linux epoll.
//
// Options().Threads event loops each wait on an epoll instance of their own; every loop takes
// new connections from the one listening socket (EPOLLEXCLUSIVE) and keeps each connection it
// took for its whole life. Every request becomes one THostRequest with an
// EXTENSION_CONTROL_BLOCK and goes to the module's HttpExtensionProc once its body is in. A
// request the module leaves pending (HSE_STATUS_PENDING) parks its connection until the module
// calls DoneWithSession from any thread, which hands the request back to its loop through the
// loop's mailbox; the loop then sends the answer.
// Ownership: the server owns the listening socket and the loops; a loop owns its
//   connections; a request is shared by its connection and, while pending, by the module
//   (the module's reference is dropped in DoneWithSession), and freed by whichever lets go last.
// Thread use: Start, Quiesce and Stop on the main thread; a connection is touched only by its
//   loop's thread; the module's callbacks run on the loop's thread and on the module's threads.
//
//   connection:  accepted -> [head] -> [body] -> [module] -- DoneWithSession --> [answer]
//                               ^                                                   |
//                               \------------------- keep-alive --------------------/
//                a refused head, an expired deadline or the client's close -> closed
// Invariants:
//   1. A body larger than MaxBodyBytes never reaches the module: a declared length gets 413,
//      a chunked body that grows past it gets 413; either closes the connection.
//   2. A request head must be complete within HeaderTimeoutSeconds of the connection's start
//      (later requests on the connection: of their first byte), the whole request, head and
//      body, within RequestTimeoutSeconds of its first byte (past either, 408 and the close),
//      and a connection that is not waiting for the module is closed after
//      ConnectionTimeoutSeconds without progress.
//   3. No more than MaxConnections connections are open, and no more than MaxPerAddress from
//      one client address; a connection past either limit is closed as soon as it is accepted.
//   4. Every answer has exactly one status line; every answer that refuses a request head ends
//      its connection.
//   5. Stop() is called only after the module's TerminateExtension returned, so no request is
//      pending any more.
#pragma once

#include <cstdint>
#include <memory>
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

  // Binds the listening socket and listens, without serving yet: connections wait in the
  // backlog until Start. Returns false with `error` set when the address cannot be bound.
  // The host calls it before the module starts, so a taken address is told before the
  // module's work (the book image) is done.
  bool Bind(std::string& error);
  // Starts serving, binding first unless Bind did. Returns false with `error` set when the
  // address cannot be bound.
  bool Start(std::string& error);
  // The port actually bound (the chosen one when the options asked for port 0).
  uint16_t Port() const;
  // Stops accepting connections; requests already in progress go on.
  void Quiesce();
  // Closes every connection and stops the loops' threads.
  void Stop();

  const THostOptions& Options() const;
  TExtensionModule& Module();

  struct TState;

 private:
  std::unique_ptr<TState> state_;
};

}  // namespace kelvane
