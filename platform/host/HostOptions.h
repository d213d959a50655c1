// THostOptions: the web host's command line.
//
// Parsed once in main; plain values afterwards.
// Invariants:
//   1. A parsed address is an IPv4 address or a bracketed IPv6 address and a port 0..65535;
//      port 0 lets the system pick a free one.
//   2. Every limit is positive; 0 in MaxPerNetwork and RequestMemoryBytes means "derived"
//      (PerNetworkLimit, RequestMemoryBudget). A network's limit given is at least the
//      address's, and a request memory given holds at least one body of MaxBodyBytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

struct THostOptions {
  std::string ModulePath;
  std::string ListenHost = "127.0.0.1";  // without brackets
  bool ListenIPv6 = false;
  uint16_t ListenPort = 8080;
  unsigned Threads = 4;                    // event loops, one epoll instance each
  uint64_t MaxBodyBytes = 1024 * 1024;     // larger bodies get 413
  unsigned MaxHeaderBytes = 64 * 1024;     // a larger request head gets 431
  unsigned MaxConnections = 10000;         // further connections are closed at once
  unsigned MaxPerAddress = 256;            // connections from one client address at a time
  unsigned MaxPerNetwork = 0;              // from one /24 (IPv6: /64); 0: 4 x MaxPerAddress
  uint64_t RequestMemoryBytes = 0;         // request heads and bodies held; 0: a memory share
  unsigned BusyTimeoutSeconds = 2;         // a client's wait while the host is busy
  unsigned ConnectionTimeoutSeconds = 30;  // an idle connection is closed after this
  unsigned HeaderTimeoutSeconds = 10;      // a request head must be in within this
  unsigned RequestTimeoutSeconds = 60;     // a whole request, head and body, within this
  bool AccessLog = false;                  // one line per request on standard error
  bool Help = false;
};

// Parses argv. Returns false and sets `error` when an argument is wrong or missing.
bool ParseHostOptions(const std::vector<std::string>& args, THostOptions& options,
                      std::string& error);

// The connections one client network may hold: MaxPerNetwork, or 4 x MaxPerAddress.
unsigned PerNetworkLimit(const THostOptions& options);

// The bytes of request heads and bodies the host holds at once: RequestMemoryBytes, or a
// sixty-fourth of the machine's memory, at least 64 MiB and twice MaxBodyBytes.
uint64_t RequestMemoryBudget(const THostOptions& options);

// The text that --help prints.
std::string HostUsage();

}  // namespace kelvane
