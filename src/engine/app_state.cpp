#include "engine/app_state.hpp"

namespace corvid {

AppState::AppState(const boost::asio::any_io_executor& executor, TaskStore store_value,
                   std::vector<Task> loaded_tasks, const RuntimeConfig& config)
    : store(std::move(store_value)),
      registry(store, broadcaster, std::move(loaded_tasks)),
      api_key(config.api_key),
      api_url(config.api_url),
      max_concurrent(config.max_concurrent),
      port(config.port),
      access_password(config.access_password),
      task_queue(executor),
      scheduler_wakeup(executor) {}

void AppState::resume_leftover_tasks() {
  task_queue.add_backlog(registry.resume_leftovers());
}

std::string mask_api_key(std::string_view key) {
  if (key.empty())
    return {};
  // Counted in characters, not bytes, so a key of multi-byte characters is not cut apart.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80)
      starts.push_back(i);
  }
  if (starts.size() <= 8)
    return "****";
  return "****" + std::string(key.substr(starts[starts.size() - 4]));
}

}  // namespace corvid
