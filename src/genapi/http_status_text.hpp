#pragma once

#include <optional>
#include <string_view>

namespace corvid {

// The reason phrase that the IANA HTTP status code registry gives a status ("Too Many
// Requests" for 429); none for unassigned or unused codes.
//
// Written here because Beast's table mixes in unregistered codes (599 among them) and
// predates the current registry's wording.
std::optional<std::string_view> http_reason_phrase(long status);

}  // namespace corvid
