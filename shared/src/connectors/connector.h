// connector: the one interface behind every outside provider (e-mail, SMS, AI), the records that
// cross it, the connector error and the registry of adapter factories.
//
// One use of a provider: load the device's enabled record (local_record.h), build a fresh
// registry, look the code up, call the factory with the stored settings, call send or
// test_connection once, drop the adapter. Nothing is cached, retried or logged here.
// Thread safety: adapters and registries are plain values owned by one caller on its thread.
#pragma once

#include "base/debug_text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnu {

// What went wrong; the order is also the numeric code 0..7.
enum class ConnectorErrorKind {
    AuthenticationFailed,     // the provider refused the credentials
    InvalidRecipient,         // the provider refused the recipient
    RateLimited,              // HTTP 429
    ProviderTransientError,   // HTTP 5xx
    ProviderPermanentError,   // any other refused status
    TransportError,           // no response; for AI also an unresolvable or prohibited destination
    LocalConfigurationError,  // the stored credential or configuration cannot be used
    ResponseParseError,       // a success reply that cannot be read
};

// The kind's name, e.g. "RateLimited" (its display and debug text alike).
std::string_view connector_error_kind_name(ConnectorErrorKind);

struct ConnectorError {
    ConnectorErrorKind kind { ConnectorErrorKind::TransportError };
    std::string message;                              // never holds a credential
    std::optional<nlohmann::json> provider_response;  // no adapter of ours sets it
};

template <typename T> using ConnectorResult = std::expected<T, ConnectorError>;

inline std::unexpected<ConnectorError> connector_fail(ConnectorErrorKind kind, std::string message)
{
    return std::unexpected(ConnectorError { kind, std::move(message), std::nullopt });
}

// "{Kind}: {message}"
std::string connector_error_display(ConnectorError const&);
// ConnectorError { kind: {Kind}, message: "{escaped}", provider_response: None }
std::string connector_error_debug(ConnectorError const&);

// What a factory takes over: the stored credential bytes and the parsed configuration.
struct ConnectorSettings {
    std::vector<std::uint8_t> credential_value;
    nlohmann::json configuration;
};

// What send borrows for one call.
struct OutboundMessage {
    std::string to;    // recipient exactly as given
    std::string body;  // for AI connectors the canonical AI request text
    std::string from;  // not read by our adapters (they use their configuration)
    std::optional<std::string> subject;
};

// A successful send; key order when replied: success, provider_message_id, provider_status,
// provider_response.
struct ConnectorSendResult {
    bool success { false };
    std::optional<std::string> provider_message_id;
    std::optional<std::string> provider_status;
    std::optional<nlohmann::json> provider_response;
};

class ConnectorAdapter {
public:
    virtual ~ConnectorAdapter() = default;
    [[nodiscard]] virtual ConnectorResult<ConnectorSendResult> send(OutboundMessage const&) = 0;
    // Checks the credentials (and for AI the destination) without sending a message.
    [[nodiscard]] virtual ConnectorResult<void> test_connection() = 0;
    virtual std::string_view connector_code() const = 0;
};

// Takes the settings over; fails (in practice LocalConfigurationError) when they are unusable.
using AdapterFactory = std::function<ConnectorResult<std::unique_ptr<ConnectorAdapter>>(ConnectorSettings)>;

inline constexpr std::string_view RESEND_EMAIL = "resend-email";
inline constexpr std::string_view TWILIO_SMS = "twilio-sms";
inline constexpr std::string_view MOCEAN_SMS = "mocean-sms";
inline constexpr std::string_view GEMINI_AI = "gemini-ai";
inline constexpr std::string_view OPENAI_COMPATIBLE = "openai-compatible";

// "No adapter registered for {code}"
std::string no_adapter_text(std::string_view code);

}
