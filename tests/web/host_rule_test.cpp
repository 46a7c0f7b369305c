#include "web/host_rule.hpp"

#include <gtest/gtest.h>

namespace corvid {
namespace {

TEST(HostRule, OnlyNamesNoOtherSiteCanSendPass) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:3004", true},
      {"localhost:", true},  // an empty port is still this machine
      {"127.0.0.1", true},
      {"192.168.1.20:3004", true},
      {"[::1]", true},
      {"[::1]:3004", true},
      {"[fe80::1%25eth0]:3004", false},  // a zone id is no literal of inet_pton
      {"mypc", true},
      {"MYPC.local:3004", true},
      {"mypc.lan", true},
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
    EXPECT_EQ(is_allowed_host(c.host, "mypc"), c.allowed);
  }
  // Without a host name of the machine, no name passes but localhost.
  EXPECT_FALSE(is_allowed_host("mypc", ""));
  EXPECT_FALSE(is_allowed_host(".local", ""));
}

TEST(HostRule, TheRefusalNamesTheHostAndAPasswordLiftsTheRule) {
  EXPECT_EQ(
      host_refusal("evil.example:3004", "mypc", false),
      "不允许的主机名 evil.example:3004：请用 IP 地址或 localhost 访问，或设置 ACCESS_PASSWORD");
  EXPECT_EQ(host_refusal("localhost:3004", "mypc", false), std::nullopt);
  EXPECT_EQ(host_refusal("evil.example", "mypc", true), std::nullopt);
}

}  // namespace
}  // namespace corvid
