#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/app_state.hpp"
#include "web/server_context.hpp"
#include "web/task_image.hpp"

namespace corvid {

// The reference images of tasks, served by path (/api/task_ref/{id}/{n}) so that task
// messages never carry them. A reference is outside input, stored as the page sent it: it is
// answered only as one of a few image types (see reference_media_type), never as a type a
// browser would run on this origin.

// The media type a stored reference is answered with: the type its data URL names when it is
// one of image/png, image/jpeg, image/webp, image/gif, image/avif, image/heic and image/heif
// (ASCII case ignored, answered in lower case), image/jpeg when it names none, and
// application/octet-stream for any other.
std::string_view reference_media_type(std::string_view data_url);

// The decoded file of a stored reference: the Base64 text between its first and second comma,
// decoded strictly, with reference_media_type; nullopt for a value that is not that.
std::optional<TaskImage> decode_stored_reference(std::string_view data_url);

// The reference at `index` of task `id`; nullopt for every failure (no such task or index,
// a store error, a value that does not decode). Blocks: the list is read under the database
// lock and the image decoded after the lock is released.
std::optional<TaskImage> load_task_reference(AppState& state, std::string_view id,
                                             std::size_t index);

// Its thumbnail, made on the conversion pool as a task's is (one job however many requests
// ask at once); nullopt when there is no such reference or it does not decode.
boost::asio::awaitable<std::optional<TaskImage>> load_reference_thumbnail(
    std::shared_ptr<ServerContext> context, std::string id, std::size_t index);

}  // namespace corvid
