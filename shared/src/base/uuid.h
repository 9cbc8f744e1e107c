// uuid: random (v4) and time-ordered (v7) identifiers as lowercase hyphenated text,
// and the check for texts that must parse as a UUID.
#pragma once

#include <string>
#include <string_view>

namespace tarnu {

std::string uuid_v4();
// Time-ordered: millisecond time, then a counter, so ids made in one process strictly increase.
// Thread safety: may be called from any thread.
std::string uuid_v7();
// Accepts 32 hex digits, the hyphenated 36-character form, the same in braces, and the
// hyphenated form after "urn:uuid:"; hex digits in either case. The caller keeps the text as given.
bool is_uuid_text(std::string_view);

}
