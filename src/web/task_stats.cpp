/*
 * Wraps the registry's own counts in a StatsMessage; nothing is counted here.
 */
#include "web/task_stats.hpp"

namespace corvid {

StatsMessage read_stats(AppState& state) {
  return StatsMessage{state.registry.stats()};
}

}  // namespace corvid
