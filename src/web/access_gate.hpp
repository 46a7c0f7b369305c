#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "core/guarded.hpp"
#include "web/http_types.hpp"
#include "web/login_limiter.hpp"
#include "web/session_tokens.hpp"

namespace corvid {

// Who may use the server. Without an access password everyone may, exactly as if the gate did
// not exist. With one, a browser logs in once through the login form and then carries the
// session cookie on every request; the sessions and the failed attempts per address live in
// memory only.
//
// The password is compared in constant time and is never part of an answer, a message or a
// log line. Shared by every connection: each call takes the lock it needs, briefly.
class AccessGate {
 public:
  static constexpr std::string_view kCookieName = "corvid_session";

  // `password` empty: no gate. `login_window`: see LoginLimiter.
  AccessGate(std::string password, std::chrono::milliseconds login_window);

  bool password_configured() const { return !password_.empty(); }

  // Whether the request may go on to its route: always without a password, otherwise only
  // with a `corvid_session` cookie (in any of its Cookie headers) of a session opened here.
  bool admits(const HttpRequest& request);

  struct Opened {
    std::string token;  // the value of the new session cookie
  };
  struct WrongPassword {};
  struct TooManyAttempts {
    std::chrono::seconds retry_after;  // rounded up
    bool everyone;                     // the limit of all addresses together
  };
  struct NoSession {
    std::string reason;  // the random source failed; the password was right
  };
  using LoginOutcome = std::variant<Opened, WrongPassword, TooManyAttempts, NoSession>;

  // One attempt from `client_address`. While the limit of all addresses together or this
  // address's own is reached, the attempt is refused without looking at the password;
  // otherwise a wrong password counts as a failure and a right one opens a session.
  LoginOutcome log_in(const std::string& client_address, std::string_view password);

 private:
  bool matches(std::string_view candidate) const;

  const std::string password_;
  Guarded<LoginLimiter> limiter_;
  Guarded<SessionTokens> sessions_;
};

}  // namespace corvid
