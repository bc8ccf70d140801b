/*
 * Checks two mail DNS helpers without a network: SortMailExchangers orders MX records by
 * preference as a number, then by name without regard to case, and LookupAddresses answers a
 * literal IPv4 address as Found from the text itself.
 */
#include "platform/MailDns.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(MailDnsTest, ExchangersAreOrderedByPreferenceAsANumberThenByName) {
  struct Case {
    std::vector<MxRecord> records;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {{{20, "a.x"}, {5, "b.x"}}, {"b.x", "a.x"}},
      {{{10, "b.x"}, {10, "a.x"}}, {"a.x", "b.x"}},
      {{{100, "a.x"}, {9, "b.x"}, {20, "c.x"}}, {"b.x", "c.x", "a.x"}},  // not as text: "100" < "20" < "9"
      {{{10, "B.x"}, {10, "a.x"}}, {"a.x", "B.x"}},                      // names compare without case
  };
  for (const Case& c : cases) {
    std::vector<MxRecord> records = c.records;
    SortMailExchangers(records);
    std::vector<std::string> order;
    for (const MxRecord& record : records) order.push_back(record.exchange);
    EXPECT_EQ(order, c.order);
  }
}

TEST(MailDnsTest, ALiteralAddressNeedsNoQuestion) {
  // Port 1 on loopback stands for a server that is never asked; the answer must come from the
  // literal alone.
  AddressAnswer answer = LookupAddresses(DnsServer{"127.0.0.1", 1}, "127.0.0.9");
  EXPECT_EQ(answer.outcome, DnsOutcome::Found);
  EXPECT_EQ(answer.addresses, std::vector<std::string>{"127.0.0.9"});
}

}  // namespace
}  // namespace quorvel::platform
