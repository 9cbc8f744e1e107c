/*
 * Carries out one request and sorts the outcome into a transport error, a refusal or a reply to
 * read. The status table lookup lets an adapter's refusal function choose its error kind, and an
 * earlier entry wins over a later one that overlaps it.
 */
#include "connectors/provider_call.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnu {

ConnectorErrorKind refused_status_kind(std::span<StatusKind const> table, std::uint16_t status)
{
    for (auto const& entry : table) {
        if (entry.statuses.holds(status))
            return entry.kind;
    }
    return ConnectorErrorKind::ProviderPermanentError;
}

ConnectorResult<HttpResponse> exchange(HttpClient& client, HttpRequest const& request, ProviderCall const& call)
{
    auto response = client.send(request);
    if (!response) {
        auto const& text = response.error().message;
        // hide_secrets is tested before use because calling an empty std::function throws.
        return connector_fail(ConnectorErrorKind::TransportError,
            fmt::format(
                "{} transport error: {}", call.transport_label, call.hide_secrets ? call.hide_secrets(text) : text));
    }
    auto const status = response->status;
    // An empty `accepted` list refuses every status.
    if (std::ranges::none_of(call.accepted, [status](StatusRange range) { return range.holds(status); }))
        return std::unexpected(call.refusal(status, response->body));
    return std::move(*response);
}

}
