// TAddressList: the client addresses a framework path is open to, as a setting names them.
//
// The text is a list of addresses and networks separated by commas or blanks: an IPv4
// address ("127.0.0.1"), an IPv6 address ("::1"), or either with a prefix length
// ("10.0.0.0/8", "fd00::/8"). An IPv4 client that reaches an IPv6 socket shows as an
// IPv4-mapped address (::ffff:10.1.2.3) and is matched as the IPv4 address it is.
// A plain value, immutable once parsed; any thread may use it.
// Invariants:
//   1. Parse raises kelvane::Exception naming the first entry that is not an address, a
//      network whose prefix is out of range or has bits set past it ("10.1.0.0/8"), so a typo
//      never opens a path to more addresses than were meant.
//   2. An empty list contains no address; a client address that does not parse is contained
//      in no list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

class TAddressList {
 public:
  TAddressList() = default;
  static TAddressList Parse(std::string_view text);

  bool Empty() const { return networks_.empty(); }
  // Whether the printable address `address` (as REMOTE_ADDR gives it) is in the list.
  bool Contains(std::string_view address) const;

 private:
  struct TNetwork {
    bool IPv6 = false;
    uint8_t Bytes[16] = {};
    int PrefixBits = 0;
  };
  std::vector<TNetwork> networks_;
};

}  // namespace kelvane
