#include "web/access/host_rule.hpp"

#include <gtest/gtest.h>

namespace corvid {
namespace {

const MachineNames kMachine{"mypc", "mypc.corp.example"};

TEST(HostRule, OnlyNamesNoOtherSiteCanSendPass) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:3004", true},
      {"localhost:", true},  // an empty port is still this machine
      {"app.localhost:3004", true},
      {"a.b.LOCALHOST", true},
      {".localhost", false},
      {"evil-localhost", false},
      {"127.0.0.1", true},
      {"192.168.1.20:3004", true},
      {"[::1]", true},
      {"[::1]:3004", true},
      {"[fe80::1%25eth0]:3004", false},  // a zone id is no literal of inet_pton
      {"mypc", true},
      {"MYPC.local:3004", true},
      {"mypc.lan", true},
      {"mypc.home", true},
      {"mypc.home.arpa", true},
      {"mypc.internal", true},
      {"mypc.localdomain", true},
      {"mypc.corp.example:3004", true},  // the resolver's full name
      {"MyPC.Corp.Example", true},
      // Rebinding: the host name as the first label of someone else's domain.
      {"mypc.evil.example", false},
      {"mypc.evil.example:3004", false},
      {"mypc.local.evil.example", false},
      {"mypc.lan.lan", false},
      {"mypc.arpa", false},
      {"mypc.localhost.evil.example", false},
      {"mypc.corp.example.evil.example", false},
      {"www.mypc.corp.example", false},
      {"mypc.", false},
      {"mypc.lan.", false},
      {"mypclan", false},
      {"", false},
      {"evil.example", false},
      {"evil.example:3004", false},
      {"mypc-evil.example", false},
      {"xmypc", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.1", false},  // not a full dotted quad: a name
      {"0x7f.0.0.1", false},
      {"::1", false},  // IPv6 only in brackets
      {"[::1", false},
      {"[::1]x", false},
      {"[evil.example]", false},
      {"localhost:80x", false},
      {"localhost:80:80", false},
      {":3004", false},
      {"mypc.lan\r\nT:4004", false},  // only the characters of a host name
      {"mypc.lan/evil", false},
      {"mypc@evil.example", false},
      {"mypc evil", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_allowed_host(c.host, kMachine), c.allowed);
  }
  // Without names of the machine, no name passes but localhost.
  EXPECT_FALSE(is_allowed_host("mypc", {}));
  EXPECT_FALSE(is_allowed_host(".local", {}));
  EXPECT_FALSE(is_allowed_host("", {}));
  EXPECT_TRUE(is_allowed_host("localhost", {}));
}

TEST(HostRule, TheMachinesOwnNamesAreFound) {
  const MachineNames names = this_machine_names();
  ASSERT_FALSE(names.label.empty());
  EXPECT_EQ(names.label.find('.'), std::string::npos);
  EXPECT_TRUE(is_allowed_host(names.label, names));
  if (!names.canonical.empty()) {
    EXPECT_TRUE(is_allowed_host(names.canonical + ":1", names));
  }
}

TEST(HostRule, TheRefusalNamesTheHostAndAPasswordLiftsTheRule) {
  EXPECT_EQ(
      host_refusal("evil.example:3004", kMachine, false),
      "不允许的主机名 evil.example:3004：请用 IP 地址或 localhost 访问，或设置 ACCESS_PASSWORD");
  EXPECT_EQ(host_refusal("localhost:3004", kMachine, false), std::nullopt);
  EXPECT_EQ(host_refusal("evil.example", kMachine, true), std::nullopt);
}

}  // namespace
}  // namespace corvid
