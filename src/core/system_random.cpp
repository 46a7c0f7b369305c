/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked for or
 * be interrupted by a signal.
 */
#include "core/system_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace corvid {

std::expected<void, std::string> read_system_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      // The interrupted call added nothing to `filled`, so the same range is asked for again.
      if (errno == EINTR)
        continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace corvid
