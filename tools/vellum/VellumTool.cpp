// vellum: the engine's command-line tool. Runs one command of its command line (CommandLine.h);
// every failure ends as one line on stderr (a bad command line adds the usage) and exit
// status 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/storage/session/DataSession.h"
#include "tools/vellum/CommandLine.h"

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = kelvane::RunCommandWords(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kelvane::TUsageError& error) {
    kelvane::PrintUsage(error);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vellum: %s\n", kelvane::MessageLine(error.what()).c_str());
  }
  // Output that did not reach its file (a full disk, a closed pipe) is a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vellum: the output could not be written: %s\n", std::strerror(errno));
    status = 1;
  }
  vellum::StopEngine();
  return status;
}
