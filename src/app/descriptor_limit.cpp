#include "app/descriptor_limit.hpp"

#include <sys/resource.h>

namespace corvid {

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return;
  limit.rlim_cur = limit.rlim_max;
  // A refusal leaves the old limit in force, which still serves; nothing to report.
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

}  // namespace corvid
