#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"

namespace corvid {

// The stored form of a task's reference images, the `ref_image` column: one compact JSON
// array of strings. Files written before lists existed hold a single image as plain text.

// A non-empty text that starts with "[" is a JSON array of strings (anything else there
// gives no list); every other text, the empty one included, is a list of that one string.
SharedImages reference_list_from_stored(std::string_view text);

// How many strings reference_list_from_stored would give, without keeping any of them;
// nullopt where it gives no list.
std::optional<std::size_t> count_stored_references(std::string_view text);

// The string at `index` (from 0) of that list, without keeping the others; nullopt when
// there is no list or it is shorter.
std::optional<std::string> stored_reference_at(std::string_view text, std::size_t index);

// The compact JSON array of the strings, with the standard escapes.
std::string reference_list_to_stored(const ImageList& images);

}  // namespace corvid
