#include "engine/scheduler.hpp"

namespace corvid {

// Placeholder until the scheduler runs tasks: queued tasks simply wait.
void start_scheduler(boost::asio::io_context&, std::shared_ptr<AppState>) {}

}  // namespace corvid
