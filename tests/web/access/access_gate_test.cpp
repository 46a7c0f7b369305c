// The parts of the access gate that keep state: failed attempts per address and the sessions.
#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <set>
#include <string>

#include "web/access/access_gate.hpp"
#include "web/access/login_limiter.hpp"
#include "web/access/session_tokens.hpp"

namespace corvid {
namespace {

using namespace std::chrono_literals;
using Clock = LoginLimiter::Clock;
// A request as the server's sessions read it; the gate looks at its headers only.
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// How long an address must wait; nullopt: it may try now.
std::optional<Clock::duration> wait_of(const LoginLimiter& limiter, const std::string& address,
                                       Clock::time_point now) {
  // Drops the `everyone` flag, so a test can compare the bare wait; an address free to try gives
  // nullopt, which equals no duration.
  const auto refusal = limiter.refusal(address, now);
  return refusal ? std::optional(refusal->wait) : std::nullopt;
}

// Every time point is an offset from a fixed start handed to the limiter, so the windows pass
// without the test sleeping.
TEST(LoginLimiter, RefusesAfterFiveFailuresUntilTheWindowHasPassed) {
  LoginLimiter limiter(60s);
  const Clock::time_point start{};
  // Failures fall at 0, 1, 2, 3 and 4 s. Each refusal is asked for before the failure is recorded,
  // so the fifth attempt is still allowed with four on record.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(limiter.refusal("a", start + i * 1s)) << "attempt " << i;
    limiter.record_failure("a", start + i * 1s);
  }
  // The window began with the first failure.
  EXPECT_EQ(wait_of(limiter, "a", start + 10s), 50s);
  // The refusal comes from this address's own count; five failures are far below the total that
  // stops everyone.
  EXPECT_FALSE(limiter.refusal("a", start + 10s)->everyone);
  EXPECT_FALSE(limiter.refusal("b", start + 10s)) << "another address is not affected";
  EXPECT_EQ(wait_of(limiter, "a", start + 59s), 1s);
  // The end of the window is exclusive: at 59 s there is 1 s left, at exactly 60 s the address is
  // free.
  EXPECT_FALSE(limiter.refusal("a", start + 60s));
  // A new window: one failure is far from the limit again.
  limiter.record_failure("a", start + 61s);
  EXPECT_FALSE(limiter.refusal("a", start + 62s));
}

TEST(LoginLimiter, FailuresSpreadOverWindowsNeverAddUp) {
  LoginLimiter limiter(60s);
  const Clock::time_point start{};
  // Four failures at 0 to 3 s, one short of the limit of five. If the next one, at 60 s, were
  // added to them, the address would be refused at 61 s.
  for (int i = 0; i < 4; ++i)
    limiter.record_failure("a", start + i * 1s);
  limiter.record_failure("a", start + 60s);  // the first window is over: this one starts anew
  EXPECT_FALSE(limiter.refusal("a", start + 61s));
}

TEST(LoginLimiter, ASuccessForgetsTheFailures) {
  LoginLimiter limiter(60s);
  const Clock::time_point start{};
  for (int i = 0; i < 4; ++i)
    limiter.record_failure("a", start);
  // Four failures before the success and one after make five, so the address stays free only
  // because the success dropped the earlier four.
  limiter.record_success("a");
  limiter.record_failure("a", start + 1s);
  EXPECT_FALSE(limiter.refusal("a", start + 1s));
  // The one record left is the one that the failure after the success made.
  EXPECT_EQ(limiter.remembered_addresses(), 1u);
}

TEST(LoginLimiter, RemembersABoundedNumberOfAddressesButNeverForgetsALimitedOne) {
  // A window of 60 s, five failures per address and at most three remembered addresses. "blocked",
  // "b" and "c" fill the table before the others arrive.
  LoginLimiter limiter(60s, 5, 3);
  const Clock::time_point start{};
  for (int i = 0; i < 5; ++i)
    limiter.record_failure("blocked", start);
  limiter.record_failure("b", start + 1s);
  limiter.record_failure("c", start + 2s);
  // Full, nothing expired: the oldest record that is not limited goes, never "blocked".
  for (int i = 0; i < 50; ++i)
    limiter.record_failure("other" + std::to_string(i), start + 3s);
  EXPECT_EQ(limiter.remembered_addresses(), 3u);
  // The evictions did not touch the record: its window still runs from the start, so 60 s less 3 s
  // are left.
  EXPECT_EQ(wait_of(limiter, "blocked", start + 3s), 57s);
  // Full again, and by now everything has expired: all of it goes at once.
  limiter.record_failure("e", start + 100s);
  EXPECT_EQ(limiter.remembered_addresses(), 1u);
  EXPECT_FALSE(limiter.refusal("blocked", start + 100s));
}

// Every address limited and the table full: a new address is not remembered, and its
// failures still count toward the total.
TEST(LoginLimiter, ATableOfLimitedAddressesKeepsThemAll) {
  // Two failures per address, two remembered addresses and six failures in all. "a" and "b" use up
  // four of the six and fill the table.
  LoginLimiter limiter(60s, 2, 2, 6);
  const Clock::time_point start{};
  for (const std::string address : {"a", "b"}) {
    limiter.record_failure(address, start);
    limiter.record_failure(address, start);
  }
  limiter.record_failure("c", start + 1s);
  EXPECT_EQ(limiter.remembered_addresses(), 2u);
  EXPECT_TRUE(limiter.refusal("a", start + 1s));
  EXPECT_TRUE(limiter.refusal("b", start + 1s));
  // "c" has no record of its own and the total stands at five, one short of six, so neither limit
  // refuses it.
  EXPECT_FALSE(limiter.refusal("c", start + 1s));
  limiter.record_failure("d", start + 2s);  // the sixth failure in all
  // The total alone refuses "c" here, which is why the refusal must say that it concerns everyone.
  EXPECT_TRUE(limiter.refusal("c", start + 2s)->everyone);
}

// Failures from many addresses, one each, add up: the 60th in ten windows stops every
// address, including those that never failed, until the ten windows from the first failure
// have passed.
TEST(LoginLimiter, AllAddressesTogetherGetSixtyFailuresInTenWindows) {
  LoginLimiter limiter(60s);
  const Clock::time_point start{};
  // The failures come 5 s apart, from 0 to 290 s, each from a new address, so the limit per
  // address never plays a part.
  for (int i = 0; i < 59; ++i) {
    ASSERT_FALSE(limiter.refusal("10.0.0." + std::to_string(i), start + i * 5s)) << i;
    limiter.record_failure("10.0.0." + std::to_string(i), start + i * 5s);
  }
  // With 59 failures counted, one short of the limit, even an address without a record may still
  // try.
  EXPECT_FALSE(limiter.refusal("fresh", start + 300s));
  limiter.record_failure("10.0.0.59", start + 300s);
  const auto refused = limiter.refusal("fresh", start + 300s);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->everyone);
  // Ten windows of 60 s end 600 s after the first failure; at 300 s half of that is left.
  EXPECT_EQ(refused->wait, 300s);
  // This address failed once, at 5 s, and its own window is long over; the total still holds it
  // back until 600 s.
  EXPECT_TRUE(limiter.refusal("10.0.0.1", start + 599s));
  EXPECT_FALSE(limiter.refusal("fresh", start + 600s));
  // A new long window starts with the next failure.
  limiter.record_failure("x", start + 601s);
  EXPECT_FALSE(limiter.refusal("fresh", start + 602s));
}

TEST(SessionTokens, OpensDistinctHexTokensAndForgetsTheOldestBeyondTheLimit) {
  // There is room for three sessions and four are opened, so the last open pushes out the first.
  SessionTokens sessions(3);
  std::vector<std::string> tokens;
  std::vector<std::string> pushed_out;
  for (int i = 0; i < 4; ++i) {
    auto opened = sessions.open().value();
    tokens.push_back(opened.token);
    // These entries are what `is_open` and `close` take, not the tokens that `contains` takes, so
    // the two lists cannot be compared with each other.
    pushed_out.insert(pushed_out.end(), opened.pushed_out.begin(), opened.pushed_out.end());
  }
  for (const auto& token : tokens) {
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  // A set drops duplicates, so four entries mean that no two tokens are alike.
  EXPECT_EQ(std::set(tokens.begin(), tokens.end()).size(), 4u);
  EXPECT_FALSE(sessions.contains(tokens[0]));
  ASSERT_EQ(pushed_out.size(), 1u);
  EXPECT_FALSE(sessions.is_open(pushed_out[0]));
  for (int i = 1; i < 4; ++i)
    EXPECT_TRUE(sessions.contains(tokens[i]));
  EXPECT_FALSE(sessions.contains(""));
  // A token cut by one character must not match: the whole of it counts, not a prefix.
  EXPECT_FALSE(sessions.contains(tokens[1].substr(0, 63)));

  // A closed session is gone and leaves room: the next open pushes nobody out.
  const std::string closed = sessions.find(tokens[2]).value();
  // True only for the call that ended the session; closing it again reports that nothing was open.
  EXPECT_TRUE(sessions.close(closed));
  EXPECT_FALSE(sessions.close(closed));
  EXPECT_FALSE(sessions.contains(tokens[2]));
  // Tokens 1 to 3 filled the table. Closing the second leaves two, so this open makes three and
  // stays within the limit.
  EXPECT_TRUE(sessions.open().value().pushed_out.empty());
  EXPECT_TRUE(sessions.contains(tokens[1]));
}

Request with_cookies(const std::vector<std::string>& headers) {
  Request request{boost::beast::http::verb::get, "/", 11};
  // `insert` adds a header line for each string, where `set` would replace the one before; the
  // cases with several Cookie headers depend on this.
  for (const auto& header : headers)
    request.insert(boost::beast::http::field::cookie, header);
  return request;
}

TEST(AccessGate, WithoutAPasswordAdmitsEveryoneAndOpensNoSession) {
  AccessGate gate("", 60s);
  EXPECT_FALSE(gate.password_configured());
  EXPECT_TRUE(gate.admits(with_cookies({})));
  // The empty password equals the configured one and is still refused: without a password there is
  // nothing to log in to.
  EXPECT_TRUE(std::holds_alternative<AccessGate::WrongPassword>(gate.log_in("a", "")));
}

TEST(AccessGate, AdmitsOnlyTheCookieOfAnOpenedSession) {
  AccessGate gate("secret", 60s);
  const auto opened = gate.log_in("a", "secret");
  ASSERT_TRUE(std::holds_alternative<AccessGate::Opened>(opened));
  const std::string token = std::get<AccessGate::Opened>(opened).token;
  const std::string cookie = "corvid_session=" + token;
  struct Case {
    std::vector<std::string> headers;
    bool admitted;
  };
  // The cookie may stand among others, in a later Cookie header, after a stale one of the same
  // name, or with spaces around name and value. The name must match as a whole, so neither
  // "other_session" nor "xcorvid_session" counts, and a token without a name is no cookie of ours.
  const Case cases[] = {
      {{cookie}, true},
      {{"theme=dark; " + cookie + "; lang=zh"}, true},
      {{"theme=dark", cookie}, true},
      {{"corvid_session=stale; " + cookie}, true},
      {{" corvid_session = " + token + " "}, true},
      {{}, false},
      {{"corvid_session="}, false},
      {{"corvid_session=" + token.substr(1)}, false},
      {{"other_session=" + token}, false},
      {{"xcorvid_session=" + token}, false},
      {{token}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate.admits(with_cookies(c.headers)), c.admitted)
        << testing::PrintToString(c.headers);
  }
}

TEST(AccessGate, ComparesTheWholePassword) {
  AccessGate gate("secret", 60s);
  // Each wrong password also serves as the address. From a single address the sixth attempt would
  // meet the limit of five and give TooManyAttempts instead of WrongPassword.
  for (std::string_view wrong : {"", "secre", "secret ", "Secret", "secretsecret", "s"}) {
    EXPECT_TRUE(
        std::holds_alternative<AccessGate::WrongPassword>(gate.log_in(std::string(wrong), wrong)))
        << wrong;
  }
}

TEST(AccessGate, ALimitedAddressIsRefusedEvenWithTheRightPassword) {
  AccessGate gate("secret", 60s);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(std::holds_alternative<AccessGate::WrongPassword>(gate.log_in("a", "x")));
  const auto limited = gate.log_in("a", "secret");
  ASSERT_TRUE(std::holds_alternative<AccessGate::TooManyAttempts>(limited));
  // `log_in` takes no time point, so this test cannot set the clock as the limiter tests do; the
  // whole window is expected although the first failure came a moment earlier.
  EXPECT_EQ(std::get<AccessGate::TooManyAttempts>(limited).retry_after, 60s);
  EXPECT_FALSE(std::get<AccessGate::TooManyAttempts>(limited).everyone);
  EXPECT_TRUE(std::holds_alternative<AccessGate::Opened>(gate.log_in("b", "secret")));
}

TEST(AccessGate, AfterSixtyFailuresInAllNobodyLogsIn) {
  AccessGate gate("secret", 60s);
  // Dividing by 4 gives the addresses a0 to a14 four failures each, below the five that would
  // limit one of them, so only the total of 60 is reached.
  for (int i = 0; i < 60; ++i)
    EXPECT_TRUE(std::holds_alternative<AccessGate::WrongPassword>(
        gate.log_in("a" + std::to_string(i / 4), "x")));
  const auto limited = gate.log_in("never-failed", "secret");
  ASSERT_TRUE(std::holds_alternative<AccessGate::TooManyAttempts>(limited));
  EXPECT_TRUE(std::get<AccessGate::TooManyAttempts>(limited).everyone);
  // The long window lasts ten windows of 60 s.
  EXPECT_EQ(std::get<AccessGate::TooManyAttempts>(limited).retry_after, 600s);
}

// Counts the calls instead of setting a flag, so a test can tell a watcher told once from one told
// twice.
struct CountingWatcher : SessionWatcher {
  void session_ended() override { ++ended; }
  int ended = 0;
};

Request with_session(const std::string& token) {
  Request request{boost::beast::http::verb::post, "/logout", 11};
  request.insert(boost::beast::http::field::cookie, "corvid_session=" + token);
  return request;
}

// The gate's password must be "secret". If the log-in is refused, `std::get` throws and the test
// fails here rather than going on without a token.
std::string open_session(AccessGate& gate) {
  return std::get<AccessGate::Opened>(gate.log_in("a", "secret")).token;
}

// A log-out ends that session only, and tells its watchers once; a watcher of a session that
// has already ended hears at once.
TEST(AccessGate, LogOutEndsTheSessionAndTellsItsWatchers) {
  AccessGate gate("secret", 60s);
  const std::string mine = open_session(gate);
  const std::string other = open_session(gate);
  auto first = std::make_shared<CountingWatcher>();
  auto second = std::make_shared<CountingWatcher>();
  auto bystander = std::make_shared<CountingWatcher>();
  // Taken while the session is open and kept, because the late watcher below needs it after the
  // cookie has stopped working.
  const std::string digest = gate.session_of(with_session(mine)).value();
  gate.watch(digest, first);
  gate.watch(digest, second);
  gate.watch(gate.session_of(with_session(other)).value(), bystander);

  gate.log_out(with_session(mine));
  EXPECT_EQ(first->ended, 1);
  EXPECT_EQ(second->ended, 1);
  EXPECT_EQ(bystander->ended, 0);
  EXPECT_FALSE(gate.admits(with_session(mine)));
  EXPECT_TRUE(gate.admits(with_session(other)));
  // Logging out again with the same cookie finds no open session, so the watchers must not be told
  // a second time.
  gate.log_out(with_session(mine));
  EXPECT_EQ(first->ended, 1);

  auto late = std::make_shared<CountingWatcher>();
  gate.watch(digest, late);
  EXPECT_EQ(late->ended, 1);
}

TEST(AccessGate, ASessionPushedOutOfTheTableTellsItsWatchers) {
  AccessGate gate("secret", 60s);
  const std::string oldest = open_session(gate);
  auto watcher = std::make_shared<CountingWatcher>();
  gate.watch(gate.session_of(with_session(oldest)).value(), watcher);
  // Counting starts at 1 because the oldest session already has a place. The table is then exactly
  // full and nobody has been pushed out.
  for (std::size_t i = 1; i < SessionTokens::kMaxSessions; ++i)
    open_session(gate);
  EXPECT_EQ(watcher->ended, 0);
  // One session beyond the limit pushes out the oldest, and its watcher hears of it just as after
  // a log-out.
  open_session(gate);
  EXPECT_EQ(watcher->ended, 1);
  EXPECT_FALSE(gate.admits(with_session(oldest)));
}

}  // namespace
}  // namespace corvid
