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
//                a refused head, an expired deadline, the client's close or an eviction -> closed
// Under pressure (see THostLimits): the request memory budget counts what every connection
// holds of request heads and bodies past its first 4 KiB; each loop keeps its connections that
// wait for their client (waiting_, in the order they began to wait) and those that only drain
// before their close (lingering_), and gives those up first to make room.
// Invariants:
//   1. A body larger than MaxBodyBytes never reaches the module: a declared length gets 413,
//      a chunked body that grows past it gets 413; either closes the connection.
//   2. A request head must be complete within HeaderTimeoutSeconds of the connection's start
//      (later requests on the connection: of their first byte), the whole request, head and
//      body, within RequestTimeoutSeconds of its first byte (past either, 408 and the close),
//      and a connection that is not waiting for the module is closed after
//      ConnectionTimeoutSeconds without progress. While the host is busy (three quarters of
//      MaxConnections or of the budget in use), a connection that has waited longer than
//      BusyTimeoutSeconds for its client is cut (408 when its request had begun) and one that
//      lingers is closed at once.
//   3. No more than MaxPerAddress connections from one client address and PerNetworkLimit
//      from one /24 (IPv6: /64) are open; a connection past either is closed as soon as it is
//      accepted. At MaxConnections a new connection takes the place of the accepting loop's
//      first lingering or longest-waiting connection (503 when its request had begun); a loop
//      with none admits it above the limit, by at most 16 per loop, and has the loop with the
//      most such connections close one. With nothing to give up, it is closed at once. A
//      connection waiting for the module or sending its answer is never given up.
//   4. A body of a declared length takes its bytes from the budget before it is read; one that
//      does not fit, and a chunked body that grows past the budget, get 503 and the close.
//      A connection reads past its first 4 KiB only while the budget has room, and otherwise
//      waits (its deadlines run on). Everything a request holds is given back when its answer
//      is sent or its connection closes.
//   5. Every answer has exactly one status line; every answer that refuses a request head ends
//      its connection.
//   6. Stop() is called only after the module's TerminateExtension returned, so no request is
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
