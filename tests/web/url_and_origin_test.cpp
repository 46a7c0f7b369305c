// Pure rules of the HTTP layer: path matching, percent-decoding and the same-origin check.
#include <gtest/gtest.h>

#include "web/route_table.hpp"
#include "web/upgrade_check.hpp"
#include "web/url_text.hpp"

namespace corvid {
namespace {

TEST(RouteTable, MatchesExactPathsOnly) {
  struct Case {
    std::string_view target;
    RouteKind kind;
    std::string_view segment;
  };
  const Case cases[] = {
      {"/", RouteKind::page, ""},
      {"/?a=b", RouteKind::page, ""},
      {"/ws", RouteKind::websocket, ""},
      {"/ws?x", RouteKind::websocket, ""},
      {"/ws/", RouteKind::none, ""},
      {"//", RouteKind::none, ""},
      {"", RouteKind::none, ""},
      {"*", RouteKind::none, ""},
      {"http://host/", RouteKind::none, ""},
      {"/api/task_image/abc", RouteKind::task_image, "abc"},
      {"/api/task_image/a%2Fb?x=1", RouteKind::task_image, "a%2Fb"},
      {"/api/task_image/", RouteKind::none, ""},
      {"/api/task_image/a/", RouteKind::none, ""},
      {"/api/task_image", RouteKind::none, ""},
      {"/API/task_image/a", RouteKind::none, ""},
      {"/login", RouteKind::login, ""},
      {"/login?next=/", RouteKind::login, ""},
      {"/login/", RouteKind::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto match = match_route(c.target);
    EXPECT_EQ(match.kind, c.kind);
    EXPECT_EQ(match.segment, c.segment);
  }
}

TEST(PercentDecode, DecodesEscapesAndRefusesInvalidUtf8) {
  struct Case {
    std::string_view segment;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"a%2Fb", "a/b"},
      {"%e4%bd%a0", "你"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"50%25", "50%"},
      {"a+b", "a+b"},  // a plus is a space only in form bodies
      {"%00", std::string(1, '\0')},
      {"%FF", std::nullopt},
      {"%C0%AF", std::nullopt},     // overlong
      {"%E4%BD", std::nullopt},     // cut short
      {"%ED%A0%80", std::nullopt},  // surrogate
      {"\xFF", std::nullopt},       // raw invalid byte in the target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(percent_decode_segment(c.segment), c.decoded);
  }
}

TEST(RouteTable, ApiPathsAreEverythingUnderApi) {
  for (std::string_view target : {"/api/task_image/x", "/api/", "/api/nothing?x", "/api/a/b"})
    EXPECT_TRUE(is_api_path(target)) << target;
  for (std::string_view target : {"/api", "/apix/", "/", "/ws", "/login?/api/", "/API/x"})
    EXPECT_FALSE(is_api_path(target)) << target;
}

TEST(FormField, DecodesTheFirstFieldOfThatName) {
  struct Case {
    std::string_view body, name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"password=abc", "password", "abc"},
      {"user=x&password=a+b%26c%3D", "password", "a b&c="},
      {"password=%E5%AF%86%E7%A0%81", "password", "密码"},
      {"pass%77ord=x", "password", "x"},  // the name is decoded too
      {"password=1&password=2", "password", "1"},
      {"password=", "password", ""},
      {"password", "password", ""},
      {"password=50%", "password", "50%"},
      {"passwords=x&xpassword=y", "password", std::nullopt},
      {"", "password", std::nullopt},
      {"password=%FF", "password", std::nullopt},
      {"a=%FF&password=ok", "password", "ok"},  // other fields are not checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(form_field(c.body, c.name), c.value);
  }
}

TEST(SameOrigin, ComparesHostAndPortWithDefaults) {
  struct Case {
    std::string_view origin, host;
    bool same;
  };
  const Case cases[] = {
      {"http://localhost:3004", "localhost:3004", true},
      {"http://LOCALHOST:3004", "localhost:3004", true},
      {"HTTP://localhost:3004", "LocalHost:3004", true},
      {"http://localhost", "localhost", true},
      {"http://localhost:80", "localhost", true},
      {"http://localhost", "localhost:80", true},
      {"https://localhost", "localhost:443", true},
      {"https://localhost:443", "localhost", true},
      {"http://[::1]:3004", "[::1]:3004", true},
      {"http://localhost:3004", "localhost:3005", false},
      {"http://localhost:3004", "127.0.0.1:3004", false},
      {"https://localhost:80", "localhost", false},
      {"http://localhost:443", "localhost:443", true},  // the Host header has no scheme
      {"http://evil.example", "localhost", false},
      {"http://localhost.evil.example:3004", "localhost:3004", false},
      {"http://localhost:3004@evil.example", "localhost:3004", false},
      {"http://localhost:3004/path", "localhost:3004", false},
      {"null", "localhost:3004", false},
      {"file://", "localhost", false},
      {"chrome-extension://abc", "abc", false},
      {"http://", "", false},
      {"http://localhost:30x4", "localhost:30x4", false},
      {"http://[::1", "[::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " vs " + std::string(c.host));
    EXPECT_EQ(is_same_origin(c.origin, c.host), c.same);
  }
}

// A page that sends no referrer posts with "Origin: null"; only the browser's own word that
// the post is same-origin lets that through.
TEST(SameOrigin, PostsFromThePageItself) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  };
  const Case cases[] = {
      {{}, true},
      {{{"Origin", "http://localhost:3004"}}, true},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {{{"Origin", "null"}}, false},
  };
  for (const auto& c : cases) {
    HttpRequest request{boost::beast::http::verb::post, "/login", 11};
    request.set(boost::beast::http::field::host, "localhost:3004");
    for (const auto& [name, value] : c.headers)
      request.set(name, value);
    EXPECT_EQ(is_same_origin_post(request), c.allowed) << testing::PrintToString(c.headers);
  }
}

}  // namespace
}  // namespace corvid
