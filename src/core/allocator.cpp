#include "core/allocator.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace corvid::allocator {

namespace {

bool configured_by_tunables() {
  static const bool configured = [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr &&
           std::string_view(tunables).find("glibc.malloc.") != std::string_view::npos;
  }();
  return configured;
}

}  // namespace

void release_free_memory() {
  if (configured_by_tunables())
    return;
  // Whether anything was given back does not matter to the caller.
  static_cast<void>(::malloc_trim(0));
}

}  // namespace corvid::allocator
