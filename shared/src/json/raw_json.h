// raw_json: a `data` value kept as JSON text, so that lists of records go from the database to
// a reply without a tree per row.
//
// The text is always what the reply writer (json_text.h) would write for the value: stored text
// that is already in that form (compact, object keys in strictly ascending byte order, numbers
// and strings as the writer writes them) is kept as it is after one depth-limited scan; any other
// stored text is parsed (depth-limited) and written again; text that does not parse, or nests
// deeper than MAX_JSON_DEPTH, reads as null. Callers that need the tree parse it on demand.
//
// Pure value; no shared state, callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>
#include <string_view>

namespace tarnu {

class RawJson {
public:
    RawJson() = default;  // null
    // The value written as the reply writer writes it.
    RawJson(nlohmann::json const& value);  // NOLINT: a tree stands in for its text
    // Stored text, validated as above (kept without a copy when it is already in form).
    [[nodiscard]] static RawJson from_stored(std::string text);
    // The same for a record reused from row to row: the text's buffer is kept.
    void assign_stored(std::string_view text);

    std::string const& text() const { return m_text; }
    [[nodiscard]] nlohmann::json parse() const;
    bool is_null() const { return m_text == "null"; }

    friend bool operator==(RawJson const&, RawJson const&) = default;
    friend bool operator==(RawJson const& raw, nlohmann::json const& value) { return raw.parse() == value; }

private:
    // Text not in the written form: parsed and written again, or null.
    void rewrite(std::string_view text);

    std::string m_text { "null" };
};

std::ostream& operator<<(std::ostream&, RawJson const&);

// True when `text` is exactly what the reply writer writes for the value it parses to (and
// nests no deeper than MAX_JSON_DEPTH). Exposed for tests.
[[nodiscard]] bool is_canonical_json_text(std::string_view text);

}
