#include "platform/SocketAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::platform {
namespace {

TEST(SocketAddressTest, AddressesComeBackAsTheyWereWritten) {
  // Each IPv4 octet width and both extremes appear, plus a compressed IPv6 form, so any
  // reformatting of the text would break the string comparison.
  const std::string addresses[] = {"0.0.0.0",   "1.20.3.40", "10.0.0.7",          "99.100.109.110",
                                   "127.0.0.1", "255.255.255.255", "::1", "2001:db8::8a2e:370:7334"};
  for (const std::string& ip : addresses) {
    const auto address = SocketAddress::Parse(ip, 8080);
    ASSERT_TRUE(address) << ip;
    EXPECT_EQ(address->IP(), ip);
    EXPECT_EQ(address->Port(), 8080);
  }
  EXPECT_EQ(SocketAddress::Parse("192.168.1.2", 80)->ToString(), "192.168.1.2:80");
  EXPECT_EQ(SocketAddress::Parse("::1", 443)->ToString(), "[::1]:443");
}

}  // namespace
}  // namespace quorvel::platform
