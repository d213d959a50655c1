// The address lists that open a framework path: which client addresses they take, and the
// entries they refuse to read.
#include "platform/web/AddressList.h"

#include <gtest/gtest.h>

#include "platform/dataset/Exception.h"

namespace kelvane {
namespace {

// Parses lists of addresses and networks, then asks which client addresses they contain. Blanks,
// tabs and commas separate entries, in any mixture. An address that cannot be read is simply not
// contained, while an entry that cannot be read makes Parse throw.
TEST(AddressListTest, TakesTheListedAddressesAndNetworksOnly) {
  const TAddressList list =
      TAddressList::Parse(" 127.0.0.1,::1  10.20.0.0/16,\tfd00::/8 , 192.168.1.128/25");
  struct TCase {
    const char* address;
    bool in;
  };
  const TCase cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"::1", true},
      {"::2", false},
      {"10.20.0.1", true},
      {"10.20.255.255", true},
      {"10.21.0.0", false},
      {"fd12:3456::1", true},
      {"fe80::1", false},
      {"192.168.1.128", true},
      {"192.168.1.255", true},
      {"192.168.1.127", false},
      {"::ffff:10.20.3.4", true},  // an IPv4 client on an IPv6 socket
      {"::ffff:127.0.0.2", false},
      {"", false},
      {"localhost", false},
      {"10.20.0.1 ", false},
      {"::ffff:7f00:1", true},
  };
  for (const TCase& c : cases) EXPECT_EQ(list.Contains(c.address), c.in) << c.address;

  const TAddressList everyone = TAddressList::Parse("0.0.0.0/0 ::/0");
  EXPECT_TRUE(everyone.Contains("203.0.113.9"));
  EXPECT_TRUE(everyone.Contains("2001:db8::9"));
  EXPECT_FALSE(everyone.Contains("not an address"));

  // A list without entries admits nobody.
  EXPECT_TRUE(TAddressList::Parse("").Empty());
  EXPECT_TRUE(TAddressList::Parse(" , ").Empty());
  EXPECT_FALSE(TAddressList::Parse("").Contains("127.0.0.1"));
}

TEST(AddressListTest, RefusesWhatIsNoAddressOrNetwork) {
  // One bad entry refuses the whole list, even after good ones.
  for (const char* text : {"localhost", "127.0.0.1;10.0.0.1", "10.0.0", "10.0.0.1/33", "::1/129",
                           "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "10.1.0.0/8", "fd00::1/8",
                           "127.0.0.1/8", "[::1]", "1.2.3.4, ::1, x"}) {
    EXPECT_THROW(TAddressList::Parse(text), Exception) << text;
  }
  // EXPECT_THROW cannot see the message. It must name the second entry, whose 1 lies past the
  // first 8 bits.
  try {
    TAddressList::Parse("127.0.0.1, 10.1.0.0/8");
    FAIL();
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "\"10.1.0.0/8\" has address bits set past its prefix length");
  }
}

}  // namespace
}  // namespace kelvane
