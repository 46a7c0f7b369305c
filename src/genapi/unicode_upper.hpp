#pragma once

#include <string>
#include <string_view>

namespace corvid {

// Upper-cases UTF-8 text with the full (one-to-many) Unicode mappings: the simple ones of
// UnicodeData and the unconditional ones of SpecialCasing, for every cased script ("ß"
// becomes "SS", "ﬁ" becomes "FI", "ᾳ" becomes "ΑΙ"). Bytes that are not valid UTF-8 are
// copied unchanged. The tables are generated (scripts/unicode_upper_table.py).
//
// Written here because the stack has no Unicode library (the C library's towupper depends on
// installed locales and knows only one-to-one mappings).
std::string to_upper_unicode(std::string_view text);

}  // namespace corvid
