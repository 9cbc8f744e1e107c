/*
 * Reads JSON from outside into a StrictJson tree that remembers where each value ends, so that
 * errors can name a line and column. parse_strict_json() gives nlohmann's SAX parser a
 * TrackingIterator and a Builder that share one `furthest` pointer: the iterator advances it, and
 * the Builder reads it at each event and has PositionCursor turn it into a position.
 * RecordFields::read() then matches a value to a list of declared fields, and the typed getters
 * take values from it or fail with the field's name and position. RecordFields points into the
 * tree, so the tree must outlive it.
 */
#include "json/strict_json.h"

#include "json/open_containers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>

namespace tarnu {

namespace {

// Lets the reader learn how far nlohmann's lexer has read: every step records the furthest
// position. SAX events carry no positions of their own.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    // A default-constructed iterator, like the end iterator, has no m_furthest, hence the null
    // check when stepping.
    TrackingIterator() = default;
    TrackingIterator(char const* at, char const** furthest)
        : m_at(at)
        , m_furthest(furthest)
    {
    }
    reference operator*() const { return *m_at; }
    TrackingIterator& operator++()
    {
        ++m_at;
        // Only a step beyond the record moves it, so a copy that lags behind cannot set it back.
        // The pointer ends one past the last byte read, which makes its distance from the start
        // the number of bytes read.
        if (m_furthest && m_at > *m_furthest)
            *m_furthest = m_at;
        return *this;
    }
    TrackingIterator operator++(int)
    {
        auto copy = *this;
        ++*this;
        return copy;
    }
    // Only the place counts: the begin iterator must equal the end iterator, which carries no
    // m_furthest.
    bool operator==(TrackingIterator const& other) const { return m_at == other.m_at; }

private:
    char const* m_at { nullptr };
    char const** m_furthest { nullptr };
};

// Positions asked for while reading only move forward (a number's end at most one byte back),
// so the line count is carried along instead of recounted from the start: a long reply read
// from the start for every value took seconds.
class PositionCursor {
public:
    explicit PositionCursor(std::string_view input)
        : m_input(input)
    {
    }

    // end_offset counts the bytes up to and including the token's last byte.
    JsonPosition at(std::size_t end_offset)
    {
        if (end_offset == 0)
            return { 1, 0 };
        std::size_t const last = std::min(end_offset - 1, m_input.size());
        if (last < m_scanned) {
            if (last + 1 == m_scanned) {
                // One byte back: undo it if it ended a line.
                bool const newline = m_input[last] == '\n';
                return { newline ? m_line - 1 : m_line, last - (newline ? m_previous_line_start : m_line_start) + 1 };
            }
            *this = PositionCursor(m_input);
        }
        for (; m_scanned < last; ++m_scanned) {
            if (m_input[m_scanned] == '\n') {
                ++m_line;
                m_previous_line_start = m_line_start;
                m_line_start = m_scanned + 1;
            }
        }
        return { m_line, last - m_line_start + 1 };
    }

private:
    std::string_view m_input;
    std::size_t m_scanned { 0 };  // newlines before this offset are counted
    std::size_t m_line { 1 };
    std::size_t m_line_start { 0 };
    // Needed only for the step one byte back over a newline; one earlier line start is enough for
    // that.
    std::size_t m_previous_line_start { 0 };
};

bool is_number_byte(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// nlohmann's text without its exception prefix, its position (we give ours) and "last read",
// which could quote a secret from the input.
std::string describe_parse_error(std::string const& what, std::string const& last_token, JsonPosition& position)
{
    // `position` comes in as the caller's estimate and is replaced only when the message carries
    // its own line and column. A number out of range has none in its text, so the estimate stands.
    std::string text = what;
    if (auto bracket = text.find("] "); text.starts_with("[json.exception.") && bracket != std::string::npos)
        text.erase(0, bracket + 2);
    unsigned long line = 0;
    unsigned long column = 0;
    if (std::sscanf(text.c_str(), "parse error at line %lu, column %lu:", &line, &column) == 2) {
        position.line = line;
        position.column = column;
        // The first ": " is the one that closes the position, so the erase leaves the description
        // alone.
        if (auto colon = text.find(": "); colon != std::string::npos)
            text.erase(0, colon + 2);
    } else if (text.starts_with("parse error: ")) {
        text.erase(0, 13);
    }
    // The quoted token is removed as a whole: searching for the text that follows it would stop
    // early at an input that holds that text itself.
    std::string const quoted = "; last read: '" + last_token + "'";
    // The exact quoted token goes first, which keeps any explanation that nlohmann puts after it.
    if (auto last_read = text.find(quoted); last_read != std::string::npos)
        text.erase(last_read, quoted.size());
    else if (auto any = text.find("; last read: "); any != std::string::npos)
        text.erase(any);  // not the form we know: keep nothing that might quote the input
    // A number out of range is named by its token too ("number overflow parsing '1e999'").
    if (!last_token.empty()) {
        std::string const named = " '" + last_token + "'";
        if (auto at = text.find(named); at != std::string::npos)
            text.erase(at, named.size());
    }
    return text;
}

// Turns the parser's events into the tree. A scalar fills one slot, a container fills a slot and
// stays open until its end event, and a key adds a member whose value the next event fills.
// Returning false from an event stops the parse. m_open points into m_root, so the Builder must
// stay where it is until finish().
class Builder : public nlohmann::json_sax<nlohmann::json> {
public:
    Builder(std::string_view input, char const** furthest)
        : m_input(input)
        , m_furthest(furthest)
        , m_positions(input)
    {
    }

    bool null() override { return leaf(StrictJson::Kind::Null, consumed()); }
    bool boolean(bool value) override
    {
        auto* slot = place(StrictJson::Kind::Boolean, consumed());
        slot->boolean = value;
        return true;
    }
    bool number_integer(number_integer_t value) override
    {
        auto* slot = place(StrictJson::Kind::Integer, number_end());
        slot->integer = value;
        return true;
    }
    // nlohmann reports integers without a minus sign here and negative ones through
    // number_integer, so code that wants a signed value has to accept both kinds.
    bool number_unsigned(number_unsigned_t value) override
    {
        auto* slot = place(StrictJson::Kind::Unsigned, number_end());
        slot->unsigned_integer = value;
        return true;
    }
    bool number_float(number_float_t value, string_t const& written) override
    {
        auto* slot = place(StrictJson::Kind::Float, number_end());
        slot->floating = value;
        // The number's own spelling is kept so that an error can show 1.50 as it was written.
        slot->text = written;
        return true;
    }
    bool string(string_t& value) override
    {
        auto* slot = place(StrictJson::Kind::String, consumed());
        slot->text = std::move(value);
        return true;
    }
    // JSON text has no binary values; the override exists because the interface demands it.
    bool binary(binary_t&) override { return leaf(StrictJson::Kind::Null, consumed()); }
    bool start_object(std::size_t) override { return open(StrictJson::Kind::Object); }
    bool key(string_t& value) override
    {
        auto& object = m_open.innermost();
        // Every key is added, even a repeated one, so that RecordFields::read() can see the
        // duplicate and report its position. The empty value is filled by the event that follows.
        object.members.push_back(StrictMember { std::move(value), position_of(consumed()), {} });
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(StrictJson::Kind::Array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, std::string const& last_token, nlohmann::detail::exception const& error) override
    {
        JsonPosition position = position_of(consumed());
        std::string text = describe_parse_error(error.what(), last_token, position);
        m_error = text + position_suffix(position);
        return false;
    }

    // m_error goes first because it says more than a bare refusal; a stop at the nesting limit is
    // known only from it. The tree is moved out, so this is called once, at the end.
    Result<StrictJson> finish(bool accepted)
    {
        if (m_error)
            return fail(*m_error);
        if (!accepted)
            return fail("invalid JSON" + position_suffix(position_of(consumed())));
        return std::move(m_root);
    }

private:
    JsonPosition position_of(std::size_t end_offset) { return m_positions.at(end_offset); }

    std::size_t consumed() const { return static_cast<std::size_t>(*m_furthest - m_input.data()); }

    // The lexer reads one byte past a number to see where it ends.
    std::size_t number_end() const
    {
        // In "[12,3]" the comma has been read by the time 12 is reported: consumed() is 4, the
        // byte at offset 3 is not part of a number, and the end becomes 3. When the input ends
        // with the number nothing extra was read, and the count stays.
        std::size_t end = consumed();
        if (end > 0 && !is_number_byte(m_input[end - 1]))
            --end;
        return end;
    }

    // Finds where the next value belongs: the root, a new array element, or the value of the
    // member added last. Adding an element may move its siblings, but those are closed by then and
    // nothing in m_open points to them. A container gets its opening bracket as its end for now;
    // close() replaces it.
    StrictJson* place(StrictJson::Kind kind, std::size_t end_offset)
    {
        StrictJson* slot = nullptr;
        if (m_open.empty()) {
            slot = &m_root;
        } else if (m_open.innermost().kind == StrictJson::Kind::Array) {
            slot = &m_open.innermost().elements.emplace_back();
        } else {
            // The parser sends key() before each member's value, so there is a last member to
            // fill.
            slot = &m_open.innermost().members.back().value;
        }
        slot->kind = kind;
        slot->end = position_of(end_offset);
        return slot;
    }

    bool leaf(StrictJson::Kind kind, std::size_t end_offset)
    {
        place(kind, end_offset);
        return true;
    }

    // The limit is checked before place(), so a refused container leaves no node behind. place()
    // runs before the push, while the parent is still innermost, which is what puts the new
    // container into its parent.
    bool open(StrictJson::Kind kind)
    {
        if (!m_open.may_open()) {
            m_error = nesting_error_text() + position_suffix(position_of(consumed()));
            return false;
        }
        m_open.open(place(kind, consumed()));
        return true;
    }

    bool close()
    {
        m_open.close().end = position_of(consumed());
        return true;
    }

    std::string_view m_input;
    // Points to the variable that the iterator advances; it must outlive the Builder.
    char const** m_furthest;
    PositionCursor m_positions;
    StrictJson m_root;
    OpenContainers<StrictJson> m_open;
    std::optional<std::string> m_error;
};

std::string_view kind_article(StrictJson::Kind kind)
{
    switch (kind) {
    case StrictJson::Kind::Null:
        return "null";
    case StrictJson::Kind::Boolean:
        return "a boolean";
    case StrictJson::Kind::Integer:
    case StrictJson::Kind::Unsigned:
        return "an integer";
    case StrictJson::Kind::Float:
        return "a floating point number";
    case StrictJson::Kind::String:
        return "a string";
    case StrictJson::Kind::Array:
        return "an array";
    case StrictJson::Kind::Object:
        return "an object";
    }
    return "a value";
}

}

// Starts with a space, so it can be added straight to the end of a message.
std::string position_suffix(JsonPosition position)
{
    return fmt::format(" at line {} column {}", position.line, position.column);
}

// Booleans and numbers are shown with their value; strings, arrays and objects by kind alone, so
// the content of a string does not get into the message.
std::string describe_json_value(StrictJson const& value)
{
    switch (value.kind) {
    case StrictJson::Kind::Boolean:
        return value.boolean ? "boolean true" : "boolean false";
    case StrictJson::Kind::Integer:
        return fmt::format("integer {}", value.integer);
    case StrictJson::Kind::Unsigned:
        return fmt::format("integer {}", value.unsigned_integer);
    case StrictJson::Kind::Float:
        return fmt::format("floating point {}", value.text);
    default:
        return std::string(kind_article(value.kind));
    }
}

Result<StrictJson> parse_strict_json(std::string_view input)
{
    // nlohmann's lexer would skip a byte-order mark silently, so it has to be refused before the
    // parser sees it.
    if (input.starts_with("\xEF\xBB\xBF"))
        return fail("expected a value, found a byte-order mark" + position_suffix({ 1, 1 }));
    // Starts at the first byte, so that consumed() is 0 until something is read.
    char const* furthest = input.data();
    Builder builder(input, &furthest);
    TrackingIterator first(input.data(), &furthest);
    TrackingIterator last(input.data() + input.size(), nullptr);
    bool accepted = false;
    try {
        // The last two arguments make anything after the value an error and allow no comments.
        accepted = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (std::exception const& error) {
        // Syntax errors arrive through Builder::parse_error; this is for what is thrown past the
        // events, such as a failed allocation.
        return fail(fmt::format("invalid JSON: {}", error.what()));
    }
    return builder.finish(accepted);
}

Result<StrictJson> parse_strict_json(std::span<std::uint8_t const> input)
{
    return parse_strict_json(std::string_view(reinterpret_cast<char const*>(input.data()), input.size()));
}

// Copies the tree into an nlohmann value without the positions and the written form of floats. A
// repeated key is overwritten by its later member: {"a":1,"a":2} gives a = 2.
nlohmann::json to_json_value(StrictJson const& value)
{
    switch (value.kind) {
    case StrictJson::Kind::Null:
        return nullptr;
    case StrictJson::Kind::Boolean:
        return value.boolean;
    case StrictJson::Kind::Integer:
        return value.integer;
    case StrictJson::Kind::Unsigned:
        return value.unsigned_integer;
    case StrictJson::Kind::Float:
        return value.floating;
    case StrictJson::Kind::String:
        return value.text;
    case StrictJson::Kind::Array: {
        // The recursion is bounded: the reader refused anything deeper than MAX_JSON_DEPTH.
        auto out = nlohmann::json::array();
        for (auto const& element : value.elements)
            out.push_back(to_json_value(element));
        return out;
    }
    case StrictJson::Kind::Object: {
        auto out = nlohmann::json::object();
        for (auto const& member : value.members)
            out[member.key] = to_json_value(member.value);
        return out;
    }
    }
    return nullptr;
}

Result<nlohmann::json> parse_strict_json_tree(std::string_view text)
{
    auto parsed = TRY(parse_strict_json(text));
    return to_json_value(parsed);
}

std::string field_type_error(std::string_view field, std::string_view expected, StrictJson const& found)
{
    return fmt::format("invalid type for field `{}`: expected {}, found {}{}", field, expected,
        describe_json_value(found), position_suffix(found.end));
}

Result<std::vector<std::string>> read_string_array(StrictJson const& value, std::string_view field)
{
    if (value.kind != StrictJson::Kind::Array)
        return fail(field_type_error(field, "a sequence", value));
    std::vector<std::string> texts;
    texts.reserve(value.elements.size());
    for (auto const& element : value.elements) {
        // The error names the array's field but gives the position of the element that failed.
        if (element.kind != StrictJson::Kind::String)
            return fail(field_type_error(field, "a string", element));
        texts.push_back(element.text);
    }
    return texts;
}

// Gives each declared field a slot, null until a value is found for it. Exact records fail on
// unknown members and on missing fields that are not listed as optional; other records leave a
// missing field to the getter that asks for it.
Result<RecordFields> RecordFields::read(
    StrictJson const& value, std::string_view record, std::span<std::string_view const> fields, RecordRules rules)
{
    bool const exact = rules.members == RecordMembers::Exact;
    RecordFields out;
    out.m_record = record;
    out.m_members = rules.members;
    // A missing field has no position of its own, so its error points to the end of the record.
    out.m_end = value.end;
    for (auto field : fields)
        out.m_fields.emplace_back(field, nullptr);
    if (value.kind == StrictJson::Kind::Object) {
        for (auto const& member : value.members) {
            auto slot = std::find_if(
                out.m_fields.begin(), out.m_fields.end(), [&](auto const& f) { return f.first == member.key; });
            if (slot == out.m_fields.end()) {
                if (exact)
                    return fail(
                        fmt::format("unknown field `{}` in {}{}", member.key, record, position_suffix(member.key_end)));
                // An undeclared member is no error here; only the first is remembered. Having no
                // slot, undeclared members are not checked for duplicates.
                if (!out.m_first_undeclared)
                    out.m_first_undeclared = &member;
                continue;
            }
            // The slot holds the node's address, so a member whose value is JSON null counts as
            // seen: {"a":null,"a":1} is still a duplicate.
            if (slot->second)
                return fail(fmt::format("duplicate field `{}`{}", member.key, position_suffix(member.key_end)));
            slot->second = &member.value;
        }
        if (exact) {
            for (auto const& [name, slot] : out.m_fields) {
                bool const optional = std::ranges::find(rules.optional_fields, name) != rules.optional_fields.end();
                if (!slot && !optional)
                    return fail(out.missing_error(name));
            }
        }
        return out;
    }
    // In array form the elements are matched by place, in the order the fields were declared:
    // fields a and b with [1,2] give a = 1 and b = 2. The count must match exactly, optional
    // fields included, so every slot is filled.
    if (value.kind == StrictJson::Kind::Array && rules.shape == RecordShape::ObjectOrArray) {
        if (value.elements.size() != fields.size())
            return fail(fmt::format("invalid length {}, expected an array of {} elements for {}{}",
                value.elements.size(), fields.size(), record, position_suffix(value.end)));
        for (std::size_t i = 0; i < fields.size(); ++i)
            out.m_fields[i].second = &value.elements[i];
        return out;
    }
    if (exact)
        return fail(fmt::format(
            "invalid type: {}, expected struct {}{}", describe_json_value(value), record, position_suffix(value.end)));
    return fail(fmt::format("expected {} as {}, found {}{}", record,
        rules.shape == RecordShape::Object ? "an object" : "an object or an array", describe_json_value(value),
        position_suffix(value.end)));
}

Result<RecordFields> RecordFields::read(
    StrictJson const& value, std::string_view record, std::initializer_list<std::string_view> fields, RecordRules rules)
{
    return read(value, record, std::span<std::string_view const>(fields.begin(), fields.size()), rules);
}

// Null means either that the field was not in the input or that it was never declared; callers
// cannot tell which.
StrictJson const* RecordFields::find(std::string_view field) const
{
    for (auto const& [name, slot] : m_fields) {
        if (name == field)
            return slot;
    }
    return nullptr;
}

std::string RecordFields::missing_error(std::string_view field) const
{
    if (m_members == RecordMembers::Exact)
        return fmt::format("missing field `{}` in {}{}", field, m_record, position_suffix(m_end));
    return fmt::format("missing field `{}`{}", field, position_suffix(m_end));
}

// Only absence fails here. A JSON null is passed on as a value, and the typed getters then refuse
// it by its kind.
Result<StrictJson const*> RecordFields::required_value(std::string_view field) const
{
    auto const* value = find(field);
    if (!value)
        return fail(missing_error(field));
    return value;
}

Result<StrictJson const*> RecordFields::optional_value(std::string_view field) const
{
    auto const* value = find(field);
    // An absent field and an explicit null are treated alike: success with a null pointer, which
    // callers must check before use.
    if (!value || value->is_null())
        return static_cast<StrictJson const*>(nullptr);
    return value;
}

Result<std::string> RecordFields::required_string(std::string_view field) const
{
    auto const* value = TRY(required_value(field));
    if (value->kind != StrictJson::Kind::String)
        return fail(type_error(field, "a string", *value));
    return value->text;
}

Result<bool> RecordFields::required_bool(std::string_view field) const
{
    auto const* value = TRY(required_value(field));
    if (value->kind != StrictJson::Kind::Boolean)
        return fail(type_error(field, "a boolean", *value));
    return value->boolean;
}

Result<std::int64_t> RecordFields::required_int64(std::string_view field) const
{
    auto const* value = TRY(required_value(field));
    if (value->kind == StrictJson::Kind::Integer)
        return value->integer;
    // The parser gives 5 as Unsigned, so it is converted when it fits: 9223372036854775807 passes,
    // one more is a type error. Floats are refused even when whole, as 1.0 is.
    if (value->kind == StrictJson::Kind::Unsigned
        && value->unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value->unsigned_integer);
    return fail(type_error(field, "i64", *value));
}

Result<std::vector<std::string>> RecordFields::required_string_array(std::string_view field) const
{
    return read_string_array(*TRY(required_value(field)), field);
}

Result<std::optional<std::string>> RecordFields::optional_string(std::string_view field) const
{
    auto const* value = TRY(optional_value(field));
    if (!value)
        return std::optional<std::string>();
    // Both kinds of record accept null, but only the exact one says so in its message.
    if (value->kind != StrictJson::Kind::String)
        return fail(type_error(field, m_members == RecordMembers::Exact ? "a string or null" : "a string", *value));
    return std::optional<std::string>(value->text);
}

}
