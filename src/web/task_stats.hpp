#pragma once

#include "engine/app_state.hpp"

namespace corvid {

// Counts of completed tasks, read under the database lock.
StatsMessage read_stats(AppState& state);

}  // namespace corvid
