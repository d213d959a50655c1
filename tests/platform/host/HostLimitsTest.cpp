// The counts the host's loops share: connections per address, per network (/24, /64) and in
// all, with the slack that eviction uses; and the request memory budget.
#include "platform/host/HostLimits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace kelvane {
namespace {

using TAdmit = THostLimits::TAdmit;

std::string V4(const char* text) {
  unsigned char bytes[4];
  EXPECT_EQ(inet_pton(AF_INET, text, bytes), 1) << text;
  return std::string(reinterpret_cast<const char*>(bytes), 4);
}
std::string V6(const char* text) {
  unsigned char bytes[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes), 1) << text;
  return std::string(reinterpret_cast<const char*>(bytes), 16);
}

TEST(HostLimitsTest, AddressNetworkAndHostLimitsInTheOrderTheyAreMet) {
  THostLimits limits(/*maxConnections=*/6, /*perAddress=*/2, /*perNetwork=*/3, 1 << 20);
  const struct {
    std::string address;
    unsigned slack;
    TAdmit expected;
  } steps[] = {
      {V4("10.0.0.1"), 0, TAdmit::Admitted},
      {V4("10.0.0.1"), 0, TAdmit::Admitted},
      {V4("10.0.0.1"), 0, TAdmit::AddressFull},  // its address is full
      {V4("10.0.0.200"), 0, TAdmit::Admitted},
      {V4("10.0.0.7"), 0, TAdmit::NetworkFull},
      {V4("10.0.1.1"), 0, TAdmit::Admitted},  // the next /24 is another network
      {V6("2001:db8::1"), 0, TAdmit::Admitted},
      {V6("2001:db8::ffff:1"), 0, TAdmit::Admitted},
      {V6("2001:db8::2"), 0, TAdmit::HostFull},  // six in all
      {V6("2001:db8::2"), 1, TAdmit::Admitted},  // one more while another is evicted
      {V6("2001:db8:0:2::1"), 1, TAdmit::HostFull},
      {V6("2001:db8:0:1::1"), 9, TAdmit::Admitted},  // another /64, within the slack
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(limits.Admit(steps[i].address, steps[i].slack), steps[i].expected) << "step " << i;
  }
  EXPECT_EQ(limits.Connections(), 8u);
  // A full /64 takes another address of its own only after one of them is released.
  EXPECT_EQ(limits.Admit(V6("2001:db8::9"), 9), TAdmit::NetworkFull);
  limits.Release(V6("2001:db8::1"));
  EXPECT_EQ(limits.Admit(V6("2001:db8::9"), 9), TAdmit::Admitted);
  limits.Release(V4("10.0.0.1"));
  EXPECT_EQ(limits.Admit(V4("10.0.0.7"), 9), TAdmit::Admitted) << "the network has room again";
  EXPECT_EQ(limits.Admit(V4("10.0.0.1"), 9), TAdmit::NetworkFull);
}

TEST(HostLimitsTest, BudgetIsNeverPassedByTryChargeAndBusyFromThreeQuarters) {
  THostLimits limits(100, 100, 100, /*budgetBytes=*/1000);
  EXPECT_FALSE(limits.Busy());
  EXPECT_TRUE(limits.TryCharge(749));
  EXPECT_FALSE(limits.Busy());
  EXPECT_TRUE(limits.TryCharge(1));
  EXPECT_TRUE(limits.Busy()) << "750 of 1000";
  EXPECT_FALSE(limits.TryCharge(251));
  EXPECT_FALSE(limits.TryCharge(UINT64_MAX)) << "no wrap-around";
  EXPECT_EQ(limits.Held(), 750u);
  EXPECT_TRUE(limits.TryCharge(250));
  EXPECT_TRUE(limits.OverBudget());
  limits.Charge(10);  // bytes already in memory are counted whatever the budget
  EXPECT_EQ(limits.Held(), 1010u);
  EXPECT_FALSE(limits.TryCharge(1));
  limits.Uncharge(1010);
  EXPECT_FALSE(limits.OverBudget());
  EXPECT_FALSE(limits.Busy());
  // Connections make the host busy as well.
  for (int i = 0; i < 75; ++i) {
    ASSERT_EQ(limits.Admit(V4(("10.0." + std::to_string(i) + ".1").c_str())), TAdmit::Admitted);
  }
  EXPECT_TRUE(limits.Busy());
}

}  // namespace
}  // namespace kelvane
