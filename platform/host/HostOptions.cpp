/*
 * Turns the host's command line into THostOptions, reading the arguments from left to right and
 * stopping at the first error with a message in `error`. Each option that takes a value fetches it
 * through one of two local helpers, which move the loop index on; numbers are checked against a
 * range given at the option. A repeated option overrides the earlier one. On failure the options
 * keep what was stored before the error, so the caller should use them only after a true result.
 */
#include "platform/host/HostOptions.h"

#include <arpa/inet.h>

#include <charconv>

namespace kelvane {

namespace {

// Accepts plain decimal digits only: from_chars skips no blanks and takes no sign for an unsigned
// type, and the ptr == end test rejects a tail as in "80x". A number too large for 64 bits comes
// back as an error code. `value` can be changed even when the result is false, as with 70000 for a
// port, so callers must test the result first.
bool ParseNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty() && value >= low && value <= high;
}

bool ParseListen(const std::string& text, THostOptions& options, std::string& error) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The colon must follow the bracket directly. For "[::1]:8080" close is 4, the host is the 3
    // characters from 1, "::1", and the port starts at 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "--listen wants ADDR:PORT or [IPV6]:PORT, got \"" + text + "\"";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    options.ListenIPv6 = true;
  } else {
    // Splits at the last colon, so an IPv6 address without brackets ends up in the IPv4 check
    // below and is refused: "::1:80" gives the host "::1".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = "--listen wants ADDR:PORT, got \"" + text + "\"";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    options.ListenIPv6 = false;
  }
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. Only the verdict of inet_pton
  // matters; it looks up no names, so "localhost" is refused.
  unsigned char probe[16];
  if (inet_pton(options.ListenIPv6 ? AF_INET6 : AF_INET, host.c_str(), probe) != 1) {
    error = "--listen: \"" + host + "\" is not a numeric IP address";
    return false;
  }
  uint64_t portNumber = 0;
  if (!ParseNumber(port, 0, 65535, portNumber)) {
    error = "--listen: \"" + port + "\" is not a port number (0-65535)";
    return false;
  }
  // Host and port are stored only once both have passed; ListenIPv6 was already set above.
  options.ListenHost = host;
  options.ListenPort = static_cast<uint16_t>(portNumber);
  return true;
}

}  // namespace

std::string HostUsage() {
  // The defaults and status codes here are plain text, not taken from THostOptions, so a changed
  // default has to be changed here as well.
  return "usage: webhost --module PATH [--listen ADDR:PORT] [options]\n"
         "  --module PATH        the extension module to load (KelvaneGuide.so)\n"
         "  --listen ADDR:PORT   address to serve, default 127.0.0.1:8080; port 0 picks a free "
         "port\n"
         "  --threads N          event loops of the HTTP server, default 4\n"
         "  --max-body BYTES     largest request body accepted, default 1048576 (else 413)\n"
         "  --max-header BYTES   largest request head accepted, default 65536 (else 431)\n"
         "  --max-connections N  connections served at once, default 10000\n"
         "  --max-per-address N  connections from one client address at once, default 256\n"
         "  --timeout SECONDS    idle connection time-out, default 30\n"
         "  --header-timeout SECONDS\n"
         "                       time from a request's start until its head is in, default 10\n"
         "  --request-timeout SECONDS\n"
         "                       time from a request's first byte until its body is in, "
         "default 60\n"
         "  --access-log         print one line per request on standard error\n"
         "  --help               print this text\n"
         "Prints \"listening on http://ADDR:PORT/\" once it accepts requests; SIGINT or SIGTERM\n"
         "stops it after the module's TerminateExtension.\n";
}

bool ParseHostOptions(const std::vector<std::string>& args, THostOptions& options,
                      std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    // Bound to the option itself, so messages still name it after `value` has moved i on to the
    // option's value.
    const std::string& arg = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      // Takes the next argument whatever it looks like, even one starting with "--", and advances
      // i so that the loop does not read it again as an option.
      out = args[++i];
      return true;
    };
    auto number = [&](uint64_t low, uint64_t high, uint64_t& out) {
      std::string text;
      if (!value(text)) return false;
      if (!ParseNumber(text, low, high, out)) {
        error = arg + ": \"" + text + "\" is not a number from " + std::to_string(low) + " to " +
                std::to_string(high);
        return false;
      }
      return true;
    };
    uint64_t n = 0;
    if (arg == "--help" || arg == "-h") {
      options.Help = true;
      // Returns before the check for --module, so help works without one. Arguments after it are
      // not looked at, but an error before it has already ended the parse.
      return true;
    } else if (arg == "--module") {
      if (!value(options.ModulePath)) return false;
    } else if (arg == "--listen") {
      std::string text;
      if (!value(text) || !ParseListen(text, options, error)) return false;
    } else if (arg == "--threads") {
      if (!number(1, 256, n)) return false;
      options.Threads = static_cast<unsigned>(n);
    } else if (arg == "--max-body") {
      // The shift is done in 64 bits because 1 << 32 does not fit an int; the limit is 4294967296
      // bytes, which is 4 GiB.
      if (!number(1, uint64_t{1} << 32, n)) return false;
      options.MaxBodyBytes = n;
    } else if (arg == "--max-header") {
      if (!number(4096, 1 << 24, n)) return false;
      options.MaxHeaderBytes = static_cast<unsigned>(n);
    } else if (arg == "--max-connections") {
      if (!number(1, 1000000, n)) return false;
      options.MaxConnections = static_cast<unsigned>(n);
    } else if (arg == "--max-per-address") {
      if (!number(1, 1000000, n)) return false;
      options.MaxPerAddress = static_cast<unsigned>(n);
    } else if (arg == "--header-timeout") {
      if (!number(1, 3600, n)) return false;
      options.HeaderTimeoutSeconds = static_cast<unsigned>(n);
    } else if (arg == "--request-timeout") {
      if (!number(1, 3600, n)) return false;
      options.RequestTimeoutSeconds = static_cast<unsigned>(n);
    } else if (arg == "--timeout") {
      if (!number(1, 3600, n)) return false;
      options.ConnectionTimeoutSeconds = static_cast<unsigned>(n);
    } else if (arg == "--access-log") {
      options.AccessLog = true;
    } else {
      error = "unknown argument \"" + arg + "\"";
      return false;
    }
  }
  // Checked after the loop so that --module may stand anywhere; an empty path given as its value
  // is refused here too.
  if (options.ModulePath.empty()) {
    error = "--module PATH is required";
    return false;
  }
  return true;
}

}  // namespace kelvane
