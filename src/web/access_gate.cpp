#include "web/access_gate.hpp"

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

bool AccessGate::admits(const HttpRequest& request) {
  if (!password_configured())
    return true;
  auto sessions = sessions_.lock();
  const auto [first, last] = request.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) {
    if (any_cookie(field->value(), kCookieName,
                   [&](std::string_view token) { return sessions->contains(token); })) {
      return true;
    }
  }
  return false;
}

bool AccessGate::matches(std::string_view candidate) const {
  if (password_.empty())
    return false;
  // The time depends on the candidate's length only: every byte of it is compared (against
  // the password repeated), with no early exit and no look at the password's length first.
  unsigned difference = candidate.size() == password_.size() ? 0u : 1u;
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
      return TooManyAttempts{std::chrono::ceil<std::chrono::seconds>(refusal->wait),
                             refusal->everyone};
    }
    if (!matches(password)) {
      limiter->record_failure(client_address, now);
      return WrongPassword{};
    }
    limiter->record_success(client_address);
  }
  auto token = sessions_.lock()->open();
  if (!token)
    return NoSession{token.error()};
  return Opened{std::move(*token)};
}

}  // namespace corvid
