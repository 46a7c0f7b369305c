/*
 * Sets how many tasks one page of the list holds.
 */
#pragma once

#include <cstddef>

namespace corvid {

inline constexpr std::size_t kTaskPageSize = 60;

}  // namespace corvid
