#pragma once

#include "core/task.hpp"
#include "genapi/generation_request.hpp"

namespace corvid {

// What the service is asked for one run of `task`: its texts, and its reference images only
// when it is an edit. The request views `task`, which must outlive it.
GenerationRequest generation_request_for(const Task& task);

}  // namespace corvid
