#include "genapi/service_address.hpp"

#include <gtest/gtest.h>

namespace corvid {
namespace {

TEST(ServiceAddress, SameHostAndPortAsTheClientReadsThem) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://localhost:8080/a", "http://localhost:8080/b/c", true},
      {"HTTP://LocalHost:8080/", "http://localhost:8080", true},
      {"http://example.com/x", "http://example.com:80/y", true},  // the default port
      {"https://example.com", "https://example.com:443/v1", true},
      {"http://example.com:443", "https://example.com/", true},  // the scheme aside
      {"http://example.com", "https://example.com", false},      // 80 and 443
      {"http://127.0.0.1:8080", "http://localhost:8080", false},
      {"http://localhost:8080", "http://localhost:8081", false},
      {"http://localhost:8080@evil.example/", "http://localhost:8080/", false},
      {"http://[::1]:8080/", "http://[::1]:8080/x", true},
      {"localhost:8080/x", "http://localhost:8080/y", true},  // a guessed scheme, as sent
      {"http://exa mple/", "http://exa mple/", true},         // unparsable: equal texts only
      {"http://exa mple/", "http://example/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_service_authority(c.a, c.b), c.same);
    EXPECT_EQ(same_service_authority(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace corvid
