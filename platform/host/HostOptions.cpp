/*
 * Turns the command line into a THostOptions, stopping at the first bad argument with a message in
 * error. ParseHostOptions walks the arguments, passing each numeric value with its range to
 * ParseNumber and the listen address to ParseListen, then checks the options against each other.
 * Zero in MaxPerNetwork or RequestMemoryBytes means "not given"; PerNetworkLimit and
 * RequestMemoryBudget turn that zero into a working value, so callers need those functions rather
 * than the raw fields.
 */
#include "platform/host/HostOptions.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace kelvane {

namespace {

// Accepts plain decimal digits only: from_chars skips no blanks and takes no sign for an unsigned
// type, reports overflow through ec, and ptr == end refuses a tail as in "80x". An out-of-range
// number is still written to value, so use it only after a true result.
bool ParseNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty() && value >= low && value <= high;
}

// ListenIPv6 is set before the address is checked, while ListenHost and ListenPort change only
// once both parts are valid. After a false result the options are therefore not to be used.
bool ParseListen(const std::string& text, THostOptions& options, std::string& error) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "--listen wants ADDR:PORT or [IPV6]:PORT, got \"" + text + "\"";
      return false;
    }
    // For "[::1]:8080" close is 4, so the host is the 3 characters from index 1, "::1", and the
    // port starts at index 6. The brackets are dropped because inet_pton does not accept them.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    options.ListenIPv6 = true;
  } else {
    // An IPv6 address without brackets also gets here: "::1:80" splits into "::1" and "80", and
    // then fails below because it is tested as IPv4. An empty host, as in ":8080", fails there
    // too.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = "--listen wants ADDR:PORT, got \"" + text + "\"";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    options.ListenIPv6 = false;
  }
  // Sixteen bytes hold either address form. Only the verdict of inet_pton matters here; the
  // address is kept as text.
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
  options.ListenHost = host;
  options.ListenPort = static_cast<uint16_t>(portNumber);
  return true;
}

}  // namespace

unsigned PerNetworkLimit(const THostOptions& options) {
  if (options.MaxPerNetwork != 0) return options.MaxPerNetwork;
  // Multiplied in 64 bits so that a large MaxPerAddress cannot wrap before the cap, which equals
  // the highest value --max-per-network accepts. A limit of 256 per address gives 1024 per
  // network.
  return static_cast<unsigned>(std::min<uint64_t>(uint64_t{options.MaxPerAddress} * 4, 4000000));
}

uint64_t RequestMemoryBudget(const THostOptions& options) {
  if (options.RequestMemoryBytes != 0) return options.RequestMemoryBytes;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot tell; the machine then counts as 0 and the other two terms
  // below decide.
  const uint64_t machine = pages > 0 && pageSize > 0
                               ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                               : 0;
  // With a 1 MiB body limit, 8 GiB of memory gives 128 MiB, while 2 GiB would give 32 MiB and is
  // raised to 64 MiB. A body limit of 100 MiB lifts the result to at least 200 MiB, room for two
  // full bodies. An explicit setting skips these floors.
  return std::max({machine / 64, uint64_t{64} << 20, options.MaxBodyBytes * 2});
}

// The defaults and derivation rules are written out as plain text here, so a change in
// PerNetworkLimit, RequestMemoryBudget or a default value has to be repeated in it.
std::string HostUsage() {
  return "usage: webhost --module PATH [--listen ADDR:PORT] [options]\n"
         "  --module PATH        the extension module to load (KelvaneGuide.so)\n"
         "  --listen ADDR:PORT   address to serve, default 127.0.0.1:8080; port 0 picks a free "
         "port\n"
         "  --threads N          event loops of the HTTP server, default 4\n"
         "  --max-body BYTES     largest request body accepted, default 1048576 (else 413)\n"
         "  --max-header BYTES   largest request head accepted, default 65536 (else 431)\n"
         "  --max-connections N  connections served at once, default 10000\n"
         "  --max-per-address N  connections from one client address at once, default 256\n"
         "  --max-per-network N  connections from one /24 network (IPv6: /64) at once, default\n"
         "                       4 times --max-per-address\n"
         "  --request-memory BYTES\n"
         "                       request heads and bodies held at once; past it new bodies get\n"
         "                       503; default a 64th of the memory, at least 64 MiB\n"
         "  --busy-timeout SECONDS\n"
         "                       from three quarters of --max-connections or --request-memory\n"
         "                       on, the time a request or an idle connection gets, default 2\n"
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

// Options are stored as they are met, so a repeated option takes its last value and a failed parse
// leaves the earlier ones changed.
bool ParseHostOptions(const std::vector<std::string>& args, THostOptions& options,
                      std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      // Advancing i makes the loop step over the value, while arg still refers to the option's
      // name for messages. The value is taken whatever it looks like: "--module --listen" makes
      // "--listen" the module path.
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
    // Returns before the checks after the loop, so help works without --module. Arguments after it
    // are not looked at, but an error before it still wins.
    if (arg == "--help" || arg == "-h") {
      options.Help = true;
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
      // The bound is 4294967296, which needs the 64-bit shift; MaxBodyBytes takes the number
      // without a narrowing cast.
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
    } else if (arg == "--max-per-network") {
      if (!number(1, 4000000, n)) return false;
      options.MaxPerNetwork = static_cast<unsigned>(n);
    } else if (arg == "--request-memory") {
      if (!number(65536, uint64_t{1} << 40, n)) return false;
      options.RequestMemoryBytes = n;
    } else if (arg == "--busy-timeout") {
      if (!number(1, 3600, n)) return false;
      options.BusyTimeoutSeconds = static_cast<unsigned>(n);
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
      // Names are compared whole, so "--threads=4" and a stray value both end here.
      error = "unknown argument \"" + arg + "\"";
      return false;
    }
  }
  // Checks that span options wait until the loop is done, so the order on the command line does
  // not matter.
  if (options.ModulePath.empty()) {
    error = "--module PATH is required";
    return false;
  }
  // With a lower network limit the address limit could never be reached: 300 per network would
  // stop an address allowed 500. A derived limit needs no check, being four times the address
  // limit.
  if (options.MaxPerNetwork != 0 && options.MaxPerNetwork < options.MaxPerAddress) {
    error = "--max-per-network must be at least --max-per-address";
    return false;
  }
  // Only an explicit budget can be too small, since the derived one is at least twice
  // MaxBodyBytes.
  if (options.RequestMemoryBytes != 0 && options.RequestMemoryBytes < options.MaxBodyBytes) {
    error = "--request-memory must hold at least one body of --max-body bytes";
    return false;
  }
  return true;
}

}  // namespace kelvane
