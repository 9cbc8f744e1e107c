#include "connectors/connector.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarnu {

std::string_view connector_error_kind_name(ConnectorErrorKind kind)
{
    switch (kind) {
    case ConnectorErrorKind::AuthenticationFailed:
        return "AuthenticationFailed";
    case ConnectorErrorKind::InvalidRecipient:
        return "InvalidRecipient";
    case ConnectorErrorKind::RateLimited:
        return "RateLimited";
    case ConnectorErrorKind::ProviderTransientError:
        return "ProviderTransientError";
    case ConnectorErrorKind::ProviderPermanentError:
        return "ProviderPermanentError";
    case ConnectorErrorKind::TransportError:
        return "TransportError";
    case ConnectorErrorKind::LocalConfigurationError:
        return "LocalConfigurationError";
    case ConnectorErrorKind::ResponseParseError:
        return "ResponseParseError";
    }
    return "TransportError";
}

std::string connector_error_display(ConnectorError const& error)
{
    return fmt::format("{}: {}", connector_error_kind_name(error.kind), error.message);
}

namespace {

bool is_printable(UChar32 c)
{
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    // Combining marks are escaped too, so they never merge with the quote or an escape.
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
        return false;
    case U_SPACE_SEPARATOR:
        return c == ' ';
    default:
        return true;
    }
}

}

std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    std::int32_t const length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t const start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\\u{fffd}";
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (is_printable(c))
                out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            else
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    return out + "\"";
}

std::string connector_error_debug(ConnectorError const& error)
{
    std::string response = error.provider_response
        ? fmt::format("Some({})", error.provider_response->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        : std::string("None");
    return fmt::format("ConnectorError {{ kind: {}, message: {}, provider_response: {} }}",
        connector_error_kind_name(error.kind), debug_quoted(error.message), response);
}

std::string no_adapter_text(std::string_view code)
{
    return fmt::format("No adapter registered for {}", code);
}

}
