// webhost: serves one extension module over HTTP.
//
// Loads the module, starts it, serves until SIGINT or SIGTERM, then stops the module
// (TerminateExtension) before the server, and exits 0. Any start failure exits 1.
// `webhost --version` prints the project's version.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/ExtensionModule.h"
#include "platform/host/HostOptions.h"
#include "platform/host/HostServer.h"

namespace {

// malloc's per-thread caches keep blocks each request thread freed, and those pin the pages
// they lie on after the sessions that used them have gone, so resident memory never falls
// back. The C library reads the setting that turns them off only at program start: the host
// starts itself once more with it, unless GLIBC_TUNABLES already says how many to keep.
void RestartWithoutThreadCaches(char** argv) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const std::string setting = "glibc.malloc.tcache_count=";
  if (tunables != nullptr && std::strstr(tunables, setting.c_str()) != nullptr) return;
  const std::string value =
      (tunables != nullptr && *tunables != '\0' ? std::string(tunables) + ":" : "") + setting + "0";
  setenv("GLIBC_TUNABLES", value.c_str(), 1);
  execv("/proc/self/exe", argv);
  // The host runs on as it is when it cannot be started again.
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvane;
  THostOptions options;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("webhost %s\n", KELVANE_VERSION);
    return 0;
  }
  if (!ParseHostOptions(args, options, error)) {
    std::fprintf(stderr, "webhost: %s\n%s", error.c_str(), HostUsage().c_str());
    return 2;
  }
  if (options.Help) {
    std::fputs(HostUsage().c_str(), stdout);
    return 0;
  }
  RestartWithoutThreadCaches(argv);

  // The signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Blocks of 128 KiB and more (a session's in-memory files) are always mapped on their own,
  // so freeing them gives the memory back. Left to itself, malloc raises this threshold to the
  // largest block freed so far, and later sessions' files then fragment the heap for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // No fast bins: a freed small block is merged with its neighbours at once. With them, the
  // last blocks a request thread's arena gives back (a session's small objects, freed by the
  // expiry sweep) sit in the fast bins and never merge into the arena's top, so the arena is
  // never shrunk; and malloc_trim does not shrink the top of a thread's arena either. After a
  // burst of sessions every request thread's arena then kept about half a megabyte.
  mallopt(M_MXFAST, 0);
  // An arena whose top is shrunk keeps no spare above it: with some 40 threads' arenas, the
  // default spare of 128 KiB each came to a few megabytes that stayed after every burst.
  mallopt(M_TOP_PAD, 0);

  TExtensionModule module;
  THostServer server(options, module);
  // The address is bound before the module starts (and builds its book image), so a taken
  // port is told at once; connections that arrive meanwhile wait until the server starts.
  if (!server.Bind(error)) {
    if (error.find(std::strerror(EADDRINUSE)) != std::string::npos)
      error += " (another program serves that port: choose another with --listen ADDR:PORT)";
    std::fprintf(stderr, "webhost: %s\n", error.c_str());
    return 1;
  }
  if (!module.Load(options.ModulePath, error) || !module.Start(error)) {
    std::fprintf(stderr, "webhost: %s\n", error.c_str());
    return 1;
  }
  if (!server.Start(error)) {
    std::fprintf(stderr, "webhost: %s\n", error.c_str());
    module.Stop();
    return 1;
  }
  const std::string shown =
      options.ListenIPv6 ? "[" + options.ListenHost + "]" : options.ListenHost;
  std::printf("listening on http://%s:%u/\n", shown.c_str(), static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  int signalNumber = 0;
  sigwait(&stopSignals, &signalNumber);
  server.Quiesce();
  module.Stop();
  std::fprintf(stderr, "webhost: the module has terminated; stopping\n");
  server.Stop();
  return 0;
}
