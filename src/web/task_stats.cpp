#include "web/task_stats.hpp"

namespace corvid {

StatsMessage read_stats(AppState& state) {
  return StatsMessage{state.store.lock()->count_completed()};
}

}  // namespace corvid
