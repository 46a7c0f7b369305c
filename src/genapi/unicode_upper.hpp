#pragma once

#include <string>
#include <string_view>

namespace corvid {

// Upper-cases UTF-8 text with the full (one-to-many) Unicode mappings of the scripts that
// have case and that people type: Latin (Basic, Latin-1, Extended-A/B, Additional, fullwidth
// and the Latin ligatures), Greek, Coptic, Cyrillic, Armenian and Georgian. "ß" becomes "SS",
// "ﬁ" becomes "FI". Code points outside these blocks and bytes that are not valid UTF-8
// are copied unchanged.
//
// Written here because the stack has no Unicode library (the C library's towupper depends on
// installed locales and knows only one-to-one mappings).
std::string to_upper_unicode(std::string_view text);

}  // namespace corvid
