/*
 * Views the bytes between two link-time symbols as the page, without copying them.
 */
#include "web/page_document.hpp"

extern "C" const char corvid_page_begin[];
extern "C" const char corvid_page_end[];

namespace corvid {

std::string_view page_document() {
  return {corvid_page_begin, static_cast<std::size_t>(corvid_page_end - corvid_page_begin)};
}

}  // namespace corvid
