/*
 * Keeps the queue of behaviours, handed out oldest first and once each, and the log of requests,
 * which report() copies into JSON without changing it.
 */
#include "service_state.hpp"

namespace fake_service {

void ServiceState::queue_behaviours(std::vector<Behaviour> behaviours) {
  for (Behaviour& behaviour : behaviours) {
    queued_.push_back(std::move(behaviour));
  }
}

std::optional<Behaviour> ServiceState::take_queued_behaviour() {
  if (queued_.empty()) {
    return std::nullopt;
  }
  Behaviour next = std::move(queued_.front());
  queued_.pop_front();
  return next;
}

boost::json::value ServiceState::report() const {
  boost::json::array requests;
  for (const ReceivedRequest& request : received_) {
    boost::json::array headers;
    for (const auto& [name, value] : request.headers) {
      // Pairs in an array, not members of an object, keep repeated header names and their order.
      headers.push_back(boost::json::array{name, value});
    }
    requests.push_back(boost::json::object{{"method", request.method},
                                           {"target", request.target},
                                           {"headers", std::move(headers)},
                                           {"body", request.body},
                                           {"connection", request.connection},
                                           {"peer_port", request.peer_port}});
  }
  return boost::json::object{{"connections", connections_}, {"requests", std::move(requests)}};
}

// Since connections_ is left alone, connection numbers do not repeat across a reset: after three
// connections the next is still 4.
void ServiceState::reset() {
  queued_.clear();
  received_.clear();
}

}  // namespace fake_service
