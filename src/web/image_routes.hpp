#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "web/responses.hpp"
#include "web/route_table.hpp"
#include "web/server_context.hpp"

namespace corvid {

// The answer of an image route (/api/task_image/{id}, /api/task_thumb/{id},
// /api/task_ref/{id}/{n}, /api/task_ref_thumb/{id}/{n}) to a GET or HEAD that the gate let
// through. An id that is not UTF-8 once percent-decoded is a 400. A task image or thumbnail of
// an unknown task, or of one without an image, is a 404 from the registry alone; otherwise the
// image is taken from its cache or read and decoded on the blocking pool, a thumbnail made on
// the conversion pool (task_thumbnail, task_reference), so the connection's strand only
// waits. Found: the image with `caching`; not found: 404.
boost::asio::awaitable<RouteAnswer> answer_image_route(std::shared_ptr<ServerContext> context,
                                                       const HttpRequest& request, RouteMatch route,
                                                       responses::ImageCaching caching);

}  // namespace corvid
