#pragma once

#include <string_view>

namespace corvid {

// The page served at "/": one self-contained HTML document compiled into the executable.
std::string_view page_document();

}  // namespace corvid
