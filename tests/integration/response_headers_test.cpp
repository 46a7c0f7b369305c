// The headers that keep answers out of other sites' frames and out of shared caches: the page
// and the login form refuse every framing site and send no referrer, every answer says
// nosniff, and the image routes let a shared cache keep their answers only without a password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "integration/server_probe.hpp"
#include "support/fault_tools.hpp"
#include "support/test_images.hpp"

namespace corvid::test {
namespace {

// The login body in start_with_password spells this same value form-encoded, each space as a plus
// sign, so the two must change together.
const std::string kPassword = "a long enough password";

// A test calls start_with_password first, then ask, which sends whatever cookie_ holds at that
// moment. Clearing cookie_ turns the later requests into those of a visitor who never logged in.
class ResponseHeadersTest : public ServerTest {
 protected:
  void start_with_password(bool password) {
    // Settings and task are written before start(), so the server finds both when it comes up.
    // Without a password the settings file is there but empty.
    write_file(dir_ / "配置.env", password ? "ACCESS_PASSWORD=" + kPassword + "\n" : "");
    const std::string jpeg = "data:image/jpeg;base64," + base64_encode(make_jpeg(64, 48));
    // One picture serves as the result and as the only reference. The reference field is the text
    // of a JSON array with one element, which is why the tests ask for index 0 under
    // /api/task_ref/.
    seed_tasks(dir_.path(), {{.id = seed_id(1),
                              .status = "completed",
                              .mode = "img2img",
                              .image = jpeg,
                              .ref_image = "[\"" + jpeg + "\"]",
                              .created_at = 1}});
    start();
    if (password) {
      const std::string body = "password=a+long+enough+password";
      const auto login =
          http_exchange(port_,
                        "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      ASSERT_TRUE(login);
      ASSERT_EQ(login->status, 303);
      const std::string cookie = login->header("set-cookie");
      // Only the name=value pair goes back to the server: "a=b; Path=/" becomes "Cookie: a=b". The
      // closing line break lets ask insert the string as a whole header line.
      cookie_ = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    }
  }
  RawResponse ask(std::string_view method, std::string_view target) {
    auto response = http_exchange(port_, simple_request(method, target, cookie_), method == "HEAD");
    // ASSERT macros work only in functions returning void, so a missing answer is thrown and fails
    // the test that way.
    if (!response)
      throw std::runtime_error("no answer");
    return *response;
  }
  std::string cookie_;
};

void expect_framing_refused(const RawResponse& response) {
  EXPECT_EQ(response.header("x-frame-options"), "DENY");
  EXPECT_EQ(response.header("content-security-policy"), "frame-ancestors 'none'");
  EXPECT_EQ(response.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
}

// Counting tells an absent header from one sent with an empty value.
void expect_no_framing_headers(const RawResponse& response) {
  EXPECT_EQ(response.count("x-frame-options"), 0u);
  EXPECT_EQ(response.count("content-security-policy"), 0u);
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
}

TEST_F(ResponseHeadersTest, WithoutAPasswordImagesMayBeCachedByAnyoneAndThePageIsNotFramed) {
  start_with_password(false);
  const std::string image = "/api/task_image/" + seed_id(1);
  const std::string thumb = "/api/task_thumb/" + seed_id(1);
  const std::string reference = "/api/task_ref/" + seed_id(1) + "/0";
  for (const auto& target : {image, thumb, reference}) {
    SCOPED_TRACE(target);
    const auto response = ask("GET", target);
    ASSERT_EQ(response.status, 200);
    // 31536000 seconds are 365 days.
    EXPECT_EQ(response.header("cache-control"), "public, max-age=31536000, immutable");
    expect_no_framing_headers(response);
  }
  for (const auto& method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const auto page = ask(method, "/");
    EXPECT_EQ(page.status, 200);
    expect_framing_refused(page);
  }
  struct Case {
    std::string method, target;
    int status;
  };
  // Without a password there is no login form, so /login is 404 here but 200 in the next test. /ws
  // asked for without upgrade headers is a plain 400.
  const Case others[] = {
      {"GET", "/nowhere", 404}, {"POST", "/", 405},    {"GET", "/api/task_image/x", 404},
      {"GET", "/ws", 400},      {"OPTIONS", "/", 200}, {"GET", "/login", 404}};
  for (const auto& c : others) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto response = ask(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    expect_no_framing_headers(response);
  }
  // The upgrade answer too.
  RawConnection connection(port_);
  // An upgraded connection stays open after the answer, so this reads the first bytes from a raw
  // connection instead of going through ask.
  ASSERT_TRUE(connection.send(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  const std::string upgrade = connection.receive(std::chrono::seconds(5));
  EXPECT_TRUE(upgrade.starts_with("HTTP/1.1 101")) << upgrade;
  // This searches the raw text, so the header name must match in upper and lower case too.
  EXPECT_NE(upgrade.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << upgrade;
}

TEST_F(ResponseHeadersTest, BehindAPasswordImagesArePrivateAndTheLoginFormIsNotFramed) {
  start_with_password(true);
  for (const auto& target : {"/api/task_image/" + seed_id(1), "/api/task_thumb/" + seed_id(1),
                             "/api/task_ref/" + seed_id(1) + "/0"}) {
    SCOPED_TRACE(target);
    for (const auto& method : {"GET", "HEAD"}) {
      const auto response = ask(method, target);
      ASSERT_EQ(response.status, 200);
      EXPECT_EQ(response.header("cache-control"), "private, max-age=31536000, immutable");
      // A second Cache-Control line, such as a public one beside the private one, would escape the
      // check of the value alone.
      EXPECT_EQ(response.count("cache-control"), 1u);
    }
  }
  expect_framing_refused(ask("GET", "/"));
  // From here on the requests carry no session; the image and page checks above need it.
  cookie_.clear();
  for (const auto& method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // The POST brings no password, so it is refused with 401 rather than the 303 of a good login.
    const auto form = ask(method, "/login");
    EXPECT_EQ(form.status, std::string(method) == "GET" ? 200 : 401);
    expect_framing_refused(form);
  }
  const auto redirect = ask("GET", "/");  // to the login form
  EXPECT_EQ(redirect.status, 303);
  expect_framing_refused(redirect);
  // An image route answers a missing session with 401, where the page redirects, and its answer
  // carries no framing headers.
  const auto refused = ask("GET", "/api/task_image/" + seed_id(1));
  EXPECT_EQ(refused.status, 401);
  expect_no_framing_headers(refused);
}

}  // namespace
}  // namespace corvid::test
