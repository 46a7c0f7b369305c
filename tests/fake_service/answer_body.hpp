#pragma once

#include <expected>
#include <string>

#include "behaviour.hpp"

namespace fake_service {

// The response body a behaviour asks for: `raw` verbatim, otherwise the answer in the
// service's shape ({"candidates":[{"content":{"parts":[...],"role":"model"}}]}) or the
// broken form named by `shape`. A status outside 200-299 without `raw` gets an error body.
std::expected<std::string, std::string> make_answer_body(const Behaviour& behaviour);

}  // namespace fake_service
