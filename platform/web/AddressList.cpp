/*
 * Turns a setting text into networks and tests client addresses against them. Parsing and matching
 * both read addresses through ReadAddress, so the two sides always hold the same form: a family
 * flag and the address bytes in network order, most significant first. Parse stores a list entry
 * only after its checks pass; Contains then compares just the leading bits of entries of the same
 * family.
 */
#include "platform/web/AddressList.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "platform/dataset/Exception.h"

namespace kelvane {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Reads an address into `bytes` (4 bytes for IPv4, 16 for IPv6; an IPv4-mapped IPv6 address
// becomes its IPv4 address). False when it is neither.
bool ReadAddress(const std::string& text, bool& ipv6, uint8_t (&bytes)[16]) {
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    ipv6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
  ipv6 = std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) != 0;
  // The IPv4 part moves to the front, where a plain IPv4 address has it; bytes 4 to 15 keep
  // leftovers, so no comparison may go past 32 bits for IPv4.
  if (!ipv6) std::memmove(bytes, bytes + 12, 4);
  return true;
}

bool SameLeadingBits(const uint8_t* a, const uint8_t* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // Returning here also keeps a full-length prefix from reading one past the address: 128 bits
  // give whole = 16.
  if (rest == 0) return true;
  // For 12 bits, whole is 1 and rest is 4, so the mask is 0xF0 and only the upper half of the
  // second byte counts.
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

TAddressList TAddressList::Parse(std::string_view text) {
  TAddressList list;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(", \t", at);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = text.size();
    at = end;
    const std::string entry(text.substr(start, end - start));
    const size_t slash = entry.find('/');
    TNetwork network;
    // Without a slash, npos makes substr take the whole entry.
    if (!ReadAddress(entry.substr(0, slash), network.IPv6, network.Bytes))
      throw Exception("\"" + entry + "\" is not an IPv4 or IPv6 address or network");
    const int width = network.IPv6 ? 128 : 32;
    network.PrefixBits = width;
    if (slash != std::string::npos) {
      const std::string bits = entry.substr(slash + 1);
      const auto [ptr, ec] =
          std::from_chars(bits.data(), bits.data() + bits.size(), network.PrefixBits);
      if (bits.empty() || ec != std::errc() || ptr != bits.data() + bits.size() ||
          network.PrefixBits < 0 || network.PrefixBits > width)
        throw Exception("\"" + entry + "\": the prefix length must be from 0 to " +
                        std::to_string(width));
      uint8_t masked[16] = {};
      std::memcpy(masked, network.Bytes, sizeof masked);
      for (int bit = network.PrefixBits; bit < width; ++bit)
        masked[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
      if (std::memcmp(masked, network.Bytes, static_cast<size_t>(width / 8)) != 0)
        throw Exception("\"" + entry + "\" has address bits set past its prefix length");
    }
    list.networks_.push_back(network);
  }
  return list;
}

bool TAddressList::Contains(std::string_view address) const {
  bool ipv6 = false;
  uint8_t bytes[16] = {};
  if (!ReadAddress(std::string(address), ipv6, bytes)) return false;
  for (const TNetwork& network : networks_)
    if (network.IPv6 == ipv6 && SameLeadingBits(bytes, network.Bytes, network.PrefixBits))
      return true;
  return false;
}

}  // namespace kelvane
