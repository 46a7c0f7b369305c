#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvid {

// The login sessions this process has opened, in memory only: a restart logs every browser
// out. A token is 32 random bytes from the kernel's cryptographic source, written as 64 hex
// digits. Only the SHA-1 digest of each token is kept and looked up, so the time a lookup takes
// says nothing about the tokens themselves.
//
// At most `max_sessions` are kept; opening one more forgets the oldest (its browser is asked to
// log in again). A session is known by its digest to those that must hear when it ends. Not
// synchronised: the owner holds a lock around every call.
class SessionTokens {
 public:
  static constexpr std::size_t kMaxSessions = 1024;

  explicit SessionTokens(std::size_t max_sessions = kMaxSessions);

  struct Opened {
    std::string token;                    // now valid
    std::vector<std::string> pushed_out;  // digests of the sessions that ended to make room
  };
  // A fresh session. Fails (with the system's description) only when the random source cannot
  // be read; nothing is opened then.
  std::expected<Opened, std::string> open();
  bool contains(std::string_view token) const { return find(token).has_value(); }
  // The digest of the open session of `token`; nullopt: none.
  std::optional<std::string> find(std::string_view token) const;
  bool is_open(const std::string& digest) const { return digests_.contains(digest); }
  // Ends the session of `digest`; false when it was not open.
  bool close(const std::string& digest);

 private:
  std::size_t max_sessions_;
  std::unordered_set<std::string> digests_;
  std::deque<std::string> opened_order_;  // oldest first
};

}  // namespace corvid
