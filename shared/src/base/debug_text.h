// debug_text: a text as it appears inside the debug form of an error value (the form the agent
// is shown for errors without a message of their own).
#pragma once

#include <string>
#include <string_view>

namespace tarnu {

// Between double quotes; a backslash before `"` and `\`; tab, CR, LF and NUL as \t, \r, \n, \0;
// characters that are not printable, combining marks and bytes that are not UTF-8 as \u{hex}
// (lowercase; an undecodable byte as \u{fffd}); everything else unchanged. Pure.
std::string debug_quoted(std::string_view);

}
