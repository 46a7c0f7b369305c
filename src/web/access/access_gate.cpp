/*
 * Decides from a request's cookies whether it belongs to an open session, and opens or ends
 * sessions. log_in() passes the limiter first, then the password comparison, and only then touches
 * the session table; the two locks are taken one after the other, never together. Calls that end
 * sessions collect the affected watchers under the session lock and notify them after releasing
 * it, so a watcher may call back into the gate without deadlock.
 */
#include "web/access/access_gate.hpp"

#include <boost/beast/http/field.hpp>

namespace corvid {

namespace http = boost::beast::http;

namespace {

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Calls `visit` with the value of every cookie called `name` in one Cookie header
// ("a=1; b=2"), until it returns true.
template <class Visit>
bool any_cookie(std::string_view header, std::string_view name, Visit visit) {
  // Pairs without "=" are skipped, and only the first "=" splits, so a value may contain more of
  // them: "x; corvid_session=a=b" yields the value "a=b".
  while (!header.empty()) {
    const auto end = header.find(';');
    const std::string_view pair = trim_spaces(header.substr(0, end));
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && trim_spaces(pair.substr(0, equals)) == name &&
        visit(trim_spaces(pair.substr(equals + 1)))) {
      return true;
    }
    if (end == std::string_view::npos)
      break;
    header.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

AccessGate::AccessGate(std::string password, std::chrono::milliseconds login_window)
    : password_(std::move(password)), limiter_(LoginLimiter(login_window)) {}

bool AccessGate::admits(const http::fields& request) {
  return !password_configured() || session_of(request).has_value();
}

std::optional<std::string> AccessGate::session_of(const http::fields& request) {
  if (!password_configured())
    return std::nullopt;
  auto sessions = sessions_.lock();
  std::optional<std::string> digest;
  const auto [first, last] = request.equal_range(http::field::cookie);
  // The first cookie that names an open session wins, so a stale cookie of the same name ahead of
  // it does not hide it.
  for (auto field = first; field != last && !digest; ++field) {
    any_cookie(field->value(), kCookieName, [&](std::string_view token) {
      digest = sessions->tokens.find(token);
      return digest.has_value();
    });
  }
  return digest;
}

void AccessGate::watch(const std::string& digest, const std::weak_ptr<SessionWatcher>& watcher) {
  {
    auto sessions = sessions_.lock();
    // The check and the registration share one lock, so a session cannot end between them and
    // leave the watcher untold.
    if (sessions->tokens.is_open(digest)) {
      auto& watchers = sessions->watchers[digest];
      // Expired watchers are dropped on each registration, so a long session with many reconnects
      // does not pile up dead entries.
      std::erase_if(watchers, [](const auto& w) { return w.expired(); });
      watchers.push_back(watcher);
      return;
    }
  }
  if (auto strong = watcher.lock())
    strong->session_ended();
}

void AccessGate::log_out(const http::fields& request) {
  if (!password_configured())
    return;
  // Declared outside the locked block: the strong references keep the watchers alive until they
  // are told, and are released without the lock.
  std::vector<std::shared_ptr<SessionWatcher>> ended;
  {
    auto sessions = sessions_.lock();
    const auto [first, last] = request.equal_range(http::field::cookie);
    for (auto field = first; field != last; ++field) {
      any_cookie(field->value(), kCookieName, [&](std::string_view token) {
        if (auto digest = sessions->tokens.find(token)) {
          sessions->tokens.close(*digest);
          sessions->end(*digest, ended);
        }
        return false;  // every cookie of that name
      });
    }
  }
  tell_ended(ended);
}

void AccessGate::Sessions::end(const std::string& digest,
                               std::vector<std::shared_ptr<SessionWatcher>>& ended) {
  const auto found = watchers.find(digest);
  if (found == watchers.end())
    return;
  for (const auto& watcher : found->second) {
    if (auto strong = watcher.lock())
      ended.push_back(std::move(strong));
  }
  // Erasing the entry means a watcher is collected at most once for its session.
  watchers.erase(found);
}

void AccessGate::tell_ended(const std::vector<std::shared_ptr<SessionWatcher>>& ended) {
  for (const auto& watcher : ended)
    watcher->session_ended();
}

bool AccessGate::matches(std::string_view candidate) const {
  // Without a password nothing matches, and the modulo below never divides by zero.
  if (password_.empty())
    return false;
  // The time depends on the candidate's length only: every byte of it is compared (against
  // the password repeated), with no early exit and no look at the password's length first.
  unsigned difference = candidate.size() == password_.size() ? 0u : 1u;
  // The length check above stays decisive: for the password "abc", the candidate "abcabc" agrees
  // in every wrapped byte but keeps difference at 1. An empty candidate skips the loop and fails
  // the same way.
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    difference |= static_cast<unsigned char>(candidate[i]) ^
                  static_cast<unsigned char>(password_[i % password_.size()]);
  }
  return difference == 0;
}

AccessGate::LoginOutcome AccessGate::log_in(const std::string& client_address,
                                            std::string_view password) {
  {
    // The check and the count happen under one lock, so parallel attempts from one address
    // cannot slip past the limit together.
    auto limiter = limiter_.lock();
    const auto now = LoginLimiter::Clock::now();
    if (const auto refusal = limiter->refusal(client_address, now)) {
      // Rounded up so that a client waiting the stated time does not return too early: 1200 ms
      // becomes 2 s.
      return TooManyAttempts{std::chrono::ceil<std::chrono::seconds>(refusal->wait),
                             refusal->everyone};
    }
    if (!matches(password)) {
      limiter->record_failure(client_address, now);
      return WrongPassword{};
    }
    // Recorded before a session is opened, so a right password counts as a success even when the
    // outcome is NoSession.
    limiter->record_success(client_address);
  }
  std::vector<std::shared_ptr<SessionWatcher>> ended;
  std::expected<SessionTokens::Opened, std::string> opened;
  {
    auto sessions = sessions_.lock();
    opened = sessions->tokens.open();
    if (opened) {
      // Opening a session can push older ones out of the table; their watchers are collected here
      // just as for a log-out.
      for (const std::string& digest : opened->pushed_out)
        sessions->end(digest, ended);
    }
  }
  tell_ended(ended);
  if (!opened)
    return NoSession{opened.error()};
  return Opened{std::move(opened->token)};
}

}  // namespace corvid
