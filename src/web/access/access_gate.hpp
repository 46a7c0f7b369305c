// web/access: who may use the server, and from which names.
//
// The gate (access_gate) admits a request by its session cookie and opens a session on a right
// password; the sessions are random tokens known by their digests (session_tokens), failed
// attempts are limited per address and for all addresses together (login_limiter), the login
// form is a page of its own (login_page), and the host rule (host_rule) refuses a Host header
// that another site could have pointed here. These read a request's headers and nothing else
// of the server, so they link core alone; HttpSession (web) puts them in front of the routes.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/guarded.hpp"
#include "web/access/login_limiter.hpp"
#include "web/access/session_tokens.hpp"

namespace corvid {

// Told when the login session it belongs to ends (a log-out, or pushed out of the table by
// newer ones): an open WebSocket of that session must not outlive it.
class SessionWatcher {
 public:
  virtual ~SessionWatcher() = default;
  // Called from whichever thread ended the session, with no lock held: must only post work.
  virtual void session_ended() = 0;
};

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

  // Whether the request with these headers may go on to its route: always without a password,
  // otherwise only with a `corvid_session` cookie (in any of its Cookie headers) of a session
  // opened here.
  bool admits(const boost::beast::http::fields& request);
  // The session the request's cookie belongs to (its digest); nullopt: none, or no password.
  std::optional<std::string> session_of(const boost::beast::http::fields& request);
  // `watcher` hears when the session `digest` ends; at once (on this thread) when it already
  // has. Holds the watcher weakly.
  void watch(const std::string& digest, const std::weak_ptr<SessionWatcher>& watcher);
  // Ends every session whose cookie the request carries; their watchers are told.
  void log_out(const boost::beast::http::fields& request);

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
  struct Sessions {
    SessionTokens tokens;
    std::unordered_map<std::string, std::vector<std::weak_ptr<SessionWatcher>>> watchers;
    // Forgets `digest`'s watchers, adding the live ones to `ended`.
    void end(const std::string& digest, std::vector<std::shared_ptr<SessionWatcher>>& ended);
  };
  static void tell_ended(const std::vector<std::shared_ptr<SessionWatcher>>& ended);

  const std::string password_;
  Guarded<LoginLimiter> limiter_;
  Guarded<Sessions> sessions_;
};

}  // namespace corvid
