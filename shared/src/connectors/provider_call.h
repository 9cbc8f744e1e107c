// provider_call: the one exchange every adapter has with its provider: send the request, name a
// transport failure, refuse a status the call does not accept, read the accepted reply. What
// differs by provider (which statuses mean what, how a refusal reads, what a transport error must
// not show, how a reply is read) is passed in. Internal to connectors/.
// Runs on the caller's thread and blocks it for the exchange.
#pragma once

#include "connectors/address_guard.h"
#include "connectors/connector.h"
#include "http/http_client.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarnu {

// The statuses first..last, both included.
struct StatusRange {
    std::uint16_t first { 0 };
    std::uint16_t last { 0 };
    bool holds(std::uint16_t status) const { return status >= first && status <= last; }
};

// What a refused status means to one provider.
struct StatusKind {
    StatusRange statuses;
    ConnectorErrorKind kind;
};

// The kind of the first entry that holds the status; ProviderPermanentError when none does.
ConnectorErrorKind refused_status_kind(std::span<StatusKind const> table, std::uint16_t status);

// The parts of one call that differ by provider and by operation.
struct ProviderCall {
    std::string_view transport_label;       // a transport failure reads "{label} transport error: {text}"
    std::span<StatusRange const> accepted;  // the statuses whose reply is read
    // The error of any other status, from the status and the reply's body.
    std::function<ConnectorError(std::uint16_t status, std::span<std::uint8_t const> body)> refusal;
    // Hides what the client's text may hold of a credential; unset: the text as it is.
    std::function<std::string(std::string const&)> hide_secrets {};
};

// Sends the request once: a failure before the whole reply is a TransportError, a status outside
// `accepted` is the call's refusal, anything else is the reply.
[[nodiscard]] ConnectorResult<HttpResponse> exchange(HttpClient&, HttpRequest const&, ProviderCall const&);

// exchange, then `read(reply)`, which returns a ConnectorResult.
template <typename Read>
[[nodiscard]] auto call_provider(HttpClient& client, HttpRequest const& request, ProviderCall const& call, Read&& read)
    -> std::invoke_result_t<Read&, HttpResponse const&>
{
    auto reply = exchange(client, request, call);
    if (!reply)
        return std::unexpected(std::move(reply).error());
    return read(*reply);
}

// The same through the address guard: the destination is resolved, screened and pinned first,
// and a refused one fails before anything is sent.
template <typename Read>
[[nodiscard]] auto call_provider(GuardedHttpConnector& connector, ValidatedBaseUrl const& base,
    HttpRequest const& request, ProviderCall const& call, Read&& read)
    -> std::invoke_result_t<Read&, HttpResponse const&>
{
    auto client = connector.connect(base);
    if (!client)
        return std::unexpected(std::move(client).error());
    return call_provider(**client, request, call, read);
}

// The reader of a call whose reply is not read beyond its status (the connection tests).
inline ConnectorResult<void> ignore_reply(HttpResponse const&) { return {}; }

}
