/*
 * Reads JSON from two sources for the connector adapters: strict JSON for replies and credentials,
 * and nlohmann JSON for configuration and request bodies. The kind checks accept or refuse an
 * optional member, and string_of then fetches its text. Functions that return ConnectorResult
 * report failure as LocalConfigurationError; the others leave it to the caller to name the fault.
 */
#include "connectors/adapter_support.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tarnu::adapter_support {

Result<RecordFields> provider_object(
    Result<StrictJson> const& parsed, std::string_view record, std::initializer_list<std::string_view> fields)
{
    if (!parsed)
        return fail(parsed.error());
    return RecordFields::read(*parsed, record, fields, PROVIDER_OBJECT);
}

bool is_optional_string(StrictJson const* value)
{
    return !value || value->is_null() || value->kind == StrictJson::Kind::String;
}

bool is_optional_unsigned(StrictJson const* value, std::uint64_t max)
{
    // Null counts as absent. A number of another kind, such as a negative or fractional one, fails
    // even if max is large.
    return !value || value->is_null() || (value->kind == StrictJson::Kind::Unsigned && value->unsigned_integer <= max);
}

bool is_optional_int32(StrictJson const* value)
{
    if (!value || value->is_null())
        return true;
    // Comparing as unsigned keeps a value above the signed 64-bit range from turning negative and
    // passing.
    if (value->kind == StrictJson::Kind::Unsigned)
        return value->unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // Only the lower bound is tested, which is enough as long as non-negative numbers arrive as
    // Unsigned.
    if (value->kind == StrictJson::Kind::Integer)
        return value->integer >= std::numeric_limits<std::int32_t>::min();
    return false;
}

std::optional<std::string> string_of(StrictJson const* value)
{
    // Absent, null and non-string members all give nullopt, so run is_optional_string first where
    // a wrong kind must be an error.
    if (value && value->kind == StrictJson::Kind::String)
        return value->text;
    return std::nullopt;
}

std::optional<std::string> configuration_string(nlohmann::json const& configuration, std::string_view key)
{
    if (!configuration.is_object())
        return std::nullopt;
    auto found = configuration.find(key);
    if (found == configuration.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::vector<std::string>> strict_strings(
    nlohmann::json const& value, std::initializer_list<std::string_view> fields)
{
    std::vector<std::string> out;
    if (value.is_array()) {
        if (value.size() != fields.size())
            return std::nullopt;
        // The array form is positional: element i stands for fields[i], and the names are not
        // checked.
        for (auto const& element : value) {
            if (!element.is_string())
                return std::nullopt;
            out.push_back(element.get<std::string>());
        }
        return out;
    }
    // Equal counts plus finding each field rule out extra members, provided the names in fields
    // differ. The output follows the order of fields, not of the object.
    if (!value.is_object() || value.size() != fields.size())
        return std::nullopt;
    for (auto field : fields) {
        auto found = value.find(field);
        if (found == value.end() || !found->is_string())
            return std::nullopt;
        out.push_back(found->get<std::string>());
    }
    return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

ConnectorResult<std::string> read_api_key_credential(std::span<std::uint8_t const> credential_value)
{
    auto refuse
        = [](char const* message) { return connector_fail(ConnectorErrorKind::LocalConfigurationError, message); };
    if (!is_utf8(credential_value))
        return refuse("credential value is not valid UTF-8");
    // The lambda gives TRY a scope to return from, so a parse error, a wrong shape and a missing
    // or non-string apiKey all end in the one message below, and the parser's own text is not
    // passed on.
    auto key = [&]() -> Result<std::string> {
        auto credential = TRY(parse_strict_json(credential_value));
        auto record = TRY(
            RecordFields::read(credential, "ApiKeyCredential", { "apiKey" }, { .members = RecordMembers::Exact }));
        return record.required_string("apiKey");
    }();
    if (!key)
        return refuse(R"(credential value must be JSON {"apiKey": "..."})");
    if (key->empty())
        return refuse("apiKey is empty");
    return std::move(*key);
}

ConnectorResult<std::string> request_body_text(nlohmann::json const& body, std::string_view provider)
{
    // dump throws when a string in the body is not valid UTF-8; it is caught here so that callers
    // see only a ConnectorResult.
    try {
        return body.dump();
    } catch (nlohmann::json::exception const& error) {
        return connector_fail(ConnectorErrorKind::LocalConfigurationError,
            fmt::format("{} body serialization failed: {}", provider, error.what()));
    }
}

}
