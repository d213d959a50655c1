// TModuleSettings: the module's own settings, read from KelvaneGuide.conf beside the module.
//
// The file is optional; without it every setting keeps its default. It holds key=value lines
// (keys without regard to letter case); blank lines and lines starting with '#' are skipped.
//   GuidesHomeURL=URL            where the back-button handler sends the browser ("/")
//   BookEncoding=NAME            the 8-bit encoding of the book and of every page
//                                ("windows-1252")
//   SessionTimeout=MINUTES       0..600; a session ends after this long without a request (10)
//   SessionTimeoutSeconds=SECS   1..86400; overrides SessionTimeout (for tests)
//   MaxSessions=N                0..1000000; live browser sessions at most, 0 for no cap.
//                                Each session holds its own copy of the book; without the
//                                setting the cap is as many books as fit in a quarter of
//                                the machine's memory
//   SessionLockWaitMs=MS         0..600000; how long a request waits for its session while an
//                                earlier request of it runs, then gets 503 with Retry-After
//                                (10000)
//   SharedBookImage=0|1          1: the book table is built once, when the module starts and
//                                again whenever the book's folder changes, and each new
//                                session clones it; 0: every session loads the book itself (1)
//   MetricsAddresses=LIST        the client addresses and networks that may read /metrics
//                                (127.0.0.1, ::1, 10.0.0.0/8, ...; commas or blanks between);
//                                empty or absent: no /metrics path
// A plain value, read once while the server controller is made.
// Invariants:
//   1. An unknown key, a malformed line or a value out of range makes LoadModuleSettings
//      throw kelvane::Exception naming the file and line: the module then does not start.
#pragma once

#include <string>

#include "platform/web/WebSession.h"

namespace kelvane {

struct TModuleSettings {
  std::string GuidesHomeURL = "/";
  std::string BookEncoding = "windows-1252";
  int SessionTimeout = 10;
  int SessionTimeoutSeconds = 0;  // 0: not set
  int MaxSessions = -1;           // -1: not set, sized from the book and the machine's memory
  int SessionLockWaitMs = static_cast<int>(kDefaultSessionLockWait.count());
  bool SharedBookImage = true;
  std::string MetricsAddresses;  // empty: /metrics is off
};

// Reads `path`; a missing file gives the defaults.
TModuleSettings LoadModuleSettings(const std::string& path);

}  // namespace kelvane
