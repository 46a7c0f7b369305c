#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/app_state.hpp"

namespace corvid {

class ImageCache;

// A decoded task image, shared by every answer that sends it.
struct TaskImage {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::string_view content_type;  // a constant: "image/webp", "image/jpeg", or a reference's type
};

// The decoded image file of a task for /api/task_image/{id}; nullopt for every failure (no
// such task, no image, a store error, a value that is not a Base64 data URL). Blocks: the
// data URL is read under the database lock and decoded after the lock is released.
std::optional<TaskImage> load_task_image(AppState& state, std::string_view id);
// The same, answered from the cache when it can be and remembered there otherwise.
std::optional<TaskImage> load_task_image(AppState& state, ImageCache& cache, const std::string& id);

// The media type a data URL names: the text between "data:" and the first ";" of the part
// before the first comma; empty for a value that is not a data URL.
std::string_view data_url_media_type(std::string_view data_url);
// Whether `type` is the media type `lower` (given in lower case); ASCII case is ignored.
bool media_type_is(std::string_view type, std::string_view lower);
// The file inside a stored data URL: the Base64 text between its first and second comma,
// decoded strictly; nullopt when there is no comma or the Base64 is damaged.
std::optional<std::vector<std::uint8_t>> decode_data_url_payload(std::string_view data_url);

// The image file inside a stored data URL: the Base64 text between its first and second
// comma, decoded strictly. Its type is "image/webp" when the data URL's media type is
// image/webp, otherwise "image/jpeg".
std::optional<TaskImage> decode_stored_image(std::string_view data_url);

}  // namespace corvid
