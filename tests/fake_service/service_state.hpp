#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "behaviour.hpp"

namespace fake_service {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::uint64_t connection = 0;  // 1, 2, ... in the order connections were accepted
  std::uint16_t peer_port = 0;
};

// What the fake was told and what it received. The fake runs on one thread, so no locks.
class ServiceState {
 public:
  void queue_behaviours(std::vector<Behaviour> behaviours);
  std::optional<Behaviour> take_queued_behaviour();
  std::size_t queued_count() const { return queued_.size(); }

  void record(ReceivedRequest request) { received_.push_back(std::move(request)); }
  std::uint64_t count_connection() { return ++connections_; }

  // {"connections": n, "requests": [{"method", "target", "headers": [[name, value], ...],
  // "body", "connection", "peer_port"}, ...]}
  boost::json::value report() const;

  // Forgets queued behaviours and received requests; the connection count stays.
  void reset();

 private:
  std::deque<Behaviour> queued_;
  std::vector<ReceivedRequest> received_;
  std::uint64_t connections_ = 0;
};

}  // namespace fake_service
