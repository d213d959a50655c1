/*
 * Reads the settings file line by line into a struct that starts out with the defaults, so an
 * absent key keeps its default. Each line is trimmed, split and matched against the known keys,
 * and its value is checked before it is stored. The first bad line throws, and no settings are
 * returned. When a key occurs twice, the later line wins.
 */
#include "app/ModuleSettings.h"

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "platform/dataset/Exception.h"
#include "platform/web/AddressList.h"
#include "platform/web/WebEncoding.h"

namespace kelvane {

namespace {

// Besides blanks and tabs, this drops the carriage return that getline leaves on lines ending in
// CR LF.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

int ParseRange(const std::string& value, int low, int high, const std::string& where) {
  int number = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, number);
  // The number must fill the whole value: "10x" leaves ptr short of end, "+5" does not parse, and
  // a number too large for an int sets ec.
  if (value.empty() || ec != std::errc() || ptr != end || number < low || number > high) {
    throw Exception(where + ": \"" + value + "\" is not a number from " + std::to_string(low) +
                    " to " + std::to_string(high));
  }
  return number;
}

}  // namespace

TModuleSettings LoadModuleSettings(const std::string& path) {
  TModuleSettings settings;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (errno == ENOENT) return settings;
    throw Exception("Cannot read " + path + ": " + std::strerror(errno));
  }
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    const std::string where = path + ", line " + std::to_string(number);
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    // Splits at the first '=', so a URL may hold more of them: "GuidesHomeURL=/g?id=3" gives
    // "/g?id=3".
    const size_t mark = text.find('=');
    if (mark == std::string::npos) throw Exception(where + ": expected key=value");
    const std::string key = Trim(text.substr(0, mark));
    const std::string value = Trim(text.substr(mark + 1));
    if (strcasecmp(key.c_str(), "GuidesHomeURL") == 0) {
      if (value.empty()) throw Exception(where + ": GuidesHomeURL is empty");
      for (const char c : value) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without the cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          throw Exception(where + ": GuidesHomeURL holds a control character");
        }
      }
      settings.GuidesHomeURL = value;
    } else if (strcasecmp(key.c_str(), "BookEncoding") == 0) {
      try {
        CheckPageEncoding(value);
      } catch (const Exception& error) {
        throw Exception(where + ": " + error.Message());
      }
      settings.BookEncoding = value;
    } else if (strcasecmp(key.c_str(), "SessionTimeout") == 0) {
      settings.SessionTimeout = ParseRange(value, 0, 600, where);
    } else if (strcasecmp(key.c_str(), "SessionTimeoutSeconds") == 0) {
      settings.SessionTimeoutSeconds = ParseRange(value, 1, 86400, where);
    } else if (strcasecmp(key.c_str(), "MaxSessions") == 0) {
      settings.MaxSessions = ParseRange(value, 0, 1000000, where);
    } else if (strcasecmp(key.c_str(), "SessionLockWaitMs") == 0) {
      settings.SessionLockWaitMs = ParseRange(value, 0, 600000, where);
    } else if (strcasecmp(key.c_str(), "SharedBookImage") == 0) {
      settings.SharedBookImage = ParseRange(value, 0, 1, where) == 1;
    } else if (strcasecmp(key.c_str(), "MetricsAddresses") == 0) {
      try {
        // Called for its exception alone; the text is stored, not the parsed list.
        TAddressList::Parse(value);
      } catch (const Exception& error) {
        throw Exception(where + ": MetricsAddresses: " + error.Message());
      }
      settings.MetricsAddresses = value;
    } else {
      throw Exception(where + ": unknown setting \"" + key + "\"");
    }
  }
  // The loop ends at the end of the file and on a read error alike; without this test a half-read
  // file would count as complete.
  if (file.bad()) throw Exception("Cannot read " + path);
  return settings;
}

}  // namespace kelvane
