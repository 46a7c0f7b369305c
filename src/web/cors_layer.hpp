#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace corvid {

// The permissive cross-origin layer over every route and the fallback.
namespace cors {

// Added to every answer to a request other than OPTIONS; `vary` is added next to any the
// handler set, never in its place.
void add_headers(boost::beast::http::fields& fields);

// The answer to every OPTIONS request, whatever its path: it never reaches a route.
boost::beast::http::response<boost::beast::http::empty_body> preflight(unsigned version,
                                                                       bool keep_alive);

}  // namespace cors

}  // namespace corvid
