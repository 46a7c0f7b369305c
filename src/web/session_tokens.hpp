#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvid {

// The login sessions this process has opened, in memory only: a restart logs every browser
// out. A token is 32 random bytes from the kernel's cryptographic source, written as 64 hex
// digits. Only the SHA-1 digest of each token is kept and looked up, so the time a lookup takes
// says nothing about the tokens themselves.
//
// At most `max_sessions` are kept; opening one more forgets the oldest (its browser is asked to
// log in again). Not synchronised: the owner holds a lock around every call.
class SessionTokens {
 public:
  static constexpr std::size_t kMaxSessions = 1024;

  explicit SessionTokens(std::size_t max_sessions = kMaxSessions);

  // A fresh token, now valid. Fails (with the system's description) only when the random
  // source cannot be read; nothing is opened then.
  std::expected<std::string, std::string> open();
  bool contains(std::string_view token) const;

 private:
  std::size_t max_sessions_;
  std::unordered_set<std::string> digests_;
  std::deque<std::string> opened_order_;  // oldest first
};

}  // namespace corvid
