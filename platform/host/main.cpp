// webhost: serves one extension module over HTTP.
//
// Loads the module, starts it, serves until SIGINT or SIGTERM, then stops the module
// (TerminateExtension) before the server, and exits 0. Any start failure exits 1.
// `webhost --version` prints the project's version.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/ExtensionModule.h"
#include "platform/host/HostOptions.h"
#include "platform/host/HostServer.h"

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

  // The signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TExtensionModule module;
  if (!module.Load(options.ModulePath, error) || !module.Start(error)) {
    std::fprintf(stderr, "webhost: %s\n", error.c_str());
    return 1;
  }
  THostServer server(options, module);
  if (!server.Start(error)) {
    if (error.find(std::strerror(EADDRINUSE)) != std::string::npos)
      error += " (another program serves that port: choose another with --listen ADDR:PORT)";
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
