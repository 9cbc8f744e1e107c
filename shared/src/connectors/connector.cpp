/*
 * Renders connector errors as text in a short display form and a fuller debug form, and words the
 * failure for an unknown connector code. Both error forms take the kind's name from the same
 * switch, so they cannot disagree about it.
 */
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
    // Reached only by a value outside the eight enumerators, such as 8 cast to the enum. The
    // switch has no default, so compilers can warn when a new kind lacks a case.
    return "TransportError";
}

std::string connector_error_display(ConnectorError const& error)
{
    return fmt::format("{}: {}", connector_error_kind_name(error.kind), error.message);
}

std::string connector_error_debug(ConnectorError const& error)
{
    // The dump is compact (-1) and keeps non-ASCII characters as they are; the replace handler
    // substitutes invalid UTF-8, where the default handler would throw while an error is being
    // reported.
    std::string response = error.provider_response ? fmt::format("Some({})",
                               error.provider_response->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                                                   : std::string("None");
    return fmt::format("ConnectorError {{ kind: {}, message: {}, provider_response: {} }}",
        connector_error_kind_name(error.kind), debug_quoted(error.message), response);
}

std::string no_adapter_text(std::string_view code) { return fmt::format("No adapter registered for {}", code); }

}
