/*
 * Opens, finds and closes login sessions, storing digests in place of tokens. Each digest sits in
 * a set for lookup and in a deque for age, and open and close change both together so that they
 * hold the same sessions. The token itself leaves only through the result of open.
 */
#include "web/access/session_tokens.hpp"

#include <array>
#include <boost/beast/core/detail/sha1.hpp>
#include <cstdint>

#include "core/system_random.hpp"

namespace corvid {

namespace {

constexpr std::size_t kTokenBytes = 32;

// Hashes the token's hex text, not its random bytes, since that text is what find is given. The
// result is raw bytes, not printable text.
std::string digest_of(std::string_view token) {
  namespace sha = boost::beast::detail;
  sha::sha1_context context;
  sha::init(context);
  sha::update(context, token.data(), token.size());
  std::array<std::uint8_t, sha::sha1_context::digest_size> digest;
  sha::finish(context, digest.data());
  return std::string(digest.begin(), digest.end());
}

std::expected<std::array<std::uint8_t, kTokenBytes>, std::string> random_bytes() {
  std::array<std::uint8_t, kTokenBytes> bytes;
  if (auto read = read_system_random(bytes); !read)
    return std::unexpected(read.error());
  return bytes;
}

}  // namespace

SessionTokens::SessionTokens(std::size_t max_sessions) : max_sessions_(max_sessions) {}

std::expected<SessionTokens::Opened, std::string> SessionTokens::open() {
  const auto bytes = random_bytes();
  if (!bytes)
    return std::unexpected(bytes.error());
  constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * kTokenBytes);
  for (const std::uint8_t byte : *bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0xf]);
  }
  std::string digest = digest_of(token);
  Opened opened{std::move(token), {}};
  while (!opened_order_.empty() && opened_order_.size() >= max_sessions_) {
    // Erased from the set before the move, which would leave the deque's string without its
    // digest.
    digests_.erase(opened_order_.front());
    opened.pushed_out.push_back(std::move(opened_order_.front()));
    opened_order_.pop_front();
  }
  digests_.insert(digest);
  opened_order_.push_back(std::move(digest));
  return opened;
}

std::optional<std::string> SessionTokens::find(std::string_view token) const {
  std::string digest = digest_of(token);
  if (!digests_.contains(digest))
    return std::nullopt;
  return digest;
}

bool SessionTokens::close(const std::string& digest) {
  // A session already closed or pushed out is in neither container, so the deque is not searched.
  if (digests_.erase(digest) == 0)
    return false;
  std::erase(opened_order_, digest);
  return true;
}

}  // namespace corvid
