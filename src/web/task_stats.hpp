#pragma once

#include "engine/app_state.hpp"

namespace corvid {

// Counts of completed tasks, counted from the registry.
StatsMessage read_stats(AppState& state);

}  // namespace corvid
