// DNS rebinding: a request whose Host names another site is refused on every route before
// anything else is looked at; this machine's own names are served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "integration/server_probe.hpp"
#include "support/fault_tools.hpp"
#include "web/access/host_rule.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;

class HostRuleTest : public ServerTest {};

TEST_F(HostRuleTest, RebindingHostsAreRefusedOnEveryRouteAndOwnNamesServed) {
  const std::string id = seed_id(1);
  seed_tasks(dir_.path(), {{.id = id,
                            .status = "completed",
                            .image = "data:image/webp;base64,UklGRg==",
                            .created_at = 10}});
  start();
  const std::string port = std::to_string(port_);
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // The names the server finds for this machine are the same ones a test finds.
  const MachineNames machine = this_machine_names();
  const std::string& label = machine.label;
  ASSERT_FALSE(label.empty());

  struct Route {
    std::string target;
    std::string extra;
    int served;
  };
  const Route routes[] = {
      {"/", "", 200},
      {"/api/task_image/" + id, "", 200},
      {"/ws", upgrade, 101},
      {"/nowhere", "", 404},
  };
  struct Host {
    std::string value;
    bool allowed;
  };
  std::vector<Host> hosts = {
      {"evil.example:" + port, false},
      {label + ".evil.example:" + port, false},  // rebinding with the machine's own label
      {label + ".local.evil.example", false},
      {label + ".lan.", false},
      {"app.localhost:" + port, true},
      {label + ".lan:" + port, true},
      {label + ".home", true},
      {label + ".home.arpa:" + port, true},
      {label + ".internal", true},
      {label + ".localdomain:" + port, true},
      {"rebind.evil.example", false},
      {"127.0.0.1.evil.example:" + port, false},
      {"localhost.evil.example:" + port, false},
      {"Evil.Example", false},
      {"localhost:" + port, true},
      {"LOCALHOST", true},
      {"127.0.0.1:" + port, true},
      {"[::1]:" + port, true},
      {label + ":" + port, true},
      {label + ".local:" + port, true},
  };
  if (!machine.canonical.empty())
    hosts.push_back({machine.canonical + ":" + port, true});
  for (const auto& route : routes) {
    for (const auto& host : hosts) {
      SCOPED_TRACE(route.target + " Host: " + host.value);
      // The Origin of a page on that host: the origin check alone would let it through.
      const std::string request = "GET " + route.target + " HTTP/1.1\r\nHost: " + host.value +
                                  "\r\nOrigin: http://" + host.value + "\r\n" + route.extra +
                                  "Connection: close\r\n\r\n";
      if (host.allowed && route.served == 101) {
        // The upgraded connection stays open: read the answer's first bytes only.
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(request));
        EXPECT_TRUE(connection.receive(5s).starts_with("HTTP/1.1 101"));
        continue;
      }
      const auto response = http_exchange(port_, request);
      ASSERT_TRUE(response.has_value());
      if (host.allowed) {
        EXPECT_EQ(response->status, route.served);
        continue;
      }
      EXPECT_EQ(response->status, 403);
      EXPECT_TRUE(response->connection_closed);
      EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response->body, "不允许的主机名 " + host.value +
                                    "：请用 IP 地址或 localhost 访问，或设置 ACCESS_PASSWORD");
      expect_cors(*response);
    }
  }
  // A second Host header cannot smuggle a foreign name past the first.
  const auto doubled = http_exchange(
      port_,
      "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(doubled.has_value());
  EXPECT_EQ(doubled->status, 403);
  expect_fresh_greeting();
}

TEST_F(HostRuleTest, WithAnAccessPasswordADomainNameReachesTheGate) {
  write_file(dir_ / "配置.env", "ACCESS_PASSWORD=proxy-password-1\n");
  start();
  // A reverse proxy's domain name: the login gate answers, not the host rule.
  const auto page = http_exchange(
      port_, "GET / HTTP/1.1\r\nHost: paint.example.org\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->status, 403);
  EXPECT_EQ(page->body.find("不允许的主机名"), std::string::npos);
  const auto socket =
      http_exchange(port_,
                    "GET /ws HTTP/1.1\r\nHost: paint.example.org\r\nConnection: Upgrade\r\n"
                    "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(socket->status, 401);  // no session
}

}  // namespace
}  // namespace corvid::test
