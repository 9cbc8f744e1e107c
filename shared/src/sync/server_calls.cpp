/*
 * Builds, sends and judges three kinds of request to the organization server. Each call makes an
 * authorized request, adds a JSON body if it is a POST, and sends it through a client made for
 * that call alone. Sending wipes the request's header values, so a request is good for one sending
 * and its body and headers must be complete before that. Discovery alone reads the response body;
 * the heartbeat looks only at the status, and the unregistration at nothing.
 */
#include "sync/server_calls.h"

#include "base/wipe.h"
#include "http/http_client.h"
#include "json/strict_json.h"
#include "sync/events.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>

namespace tarnu {

namespace {

// The stop token and the time limit are fixed in the client's options, so a call with its own
// token or limit needs a client of its own.
std::unique_ptr<HttpClient> sync_http_client(
    std::stop_token stop, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    HttpClientOptions options;
    options.total_timeout = limit;
    options.stop = std::move(stop);
    return build_http_client(options);
}

HttpRequest authorized(HttpMethod method, std::string url, std::string const& token)
{
    HttpRequest request;
    request.method = method;
    request.url = std::move(url);
    request.headers.emplace_back("Authorization", "Bearer " + token);
    return request;
}

// Sends the request, then wipes its header values: the Authorization line holds the token.
Result<HttpResponse> send_authorized(HttpClient& client, HttpRequest& request)
{
    auto response = client.execute(request);
    // The wipe comes after execute, which still needs the values, and before the result is looked
    // at, so it also runs when the request failed. The caller's own token string is left as it
    // was.
    for (auto& header : request.headers)
        wipe_bytes(header.second.data(), header.second.size());
    return response;
}

// Call before sending. dump throws on text that is not valid UTF-8, so strings put into the body
// must be valid UTF-8.
void set_json_body(HttpRequest& request, nlohmann::ordered_json const& body)
{
    auto text = body.dump();
    request.body.assign(text.begin(), text.end());
    request.headers.emplace_back("Content-Type", "application/json");
}

constexpr std::array<std::string_view, 2> RESPONSE_FIELDS { "success", "data" };
constexpr std::array<std::string_view, 1> DATA_FIELDS { "peers" };
constexpr std::array<std::string_view, 2> ENTRY_FIELDS { "wireDeviceId", "listenAddress" };

Result<RecordFields> object_fields(
    StrictJson const& value, std::string_view record, std::span<std::string_view const> fields)
{
    return RecordFields::read(value, record, fields, { .shape = RecordShape::Object });
}

// The body as PeersResponse: success, then the first entry of data.peers when there is one.
Result<std::pair<bool, std::optional<PeerEntry>>> read_peers_response(std::span<std::uint8_t const> body)
{
    auto document = TRY(parse_strict_json(body));
    auto response = TRY(object_fields(document, "PeersResponse", RESPONSE_FIELDS));
    auto success = TRY(response.required_bool("success"));
    // Absent data is no error here: the peer stays empty and success is still handed on, so the
    // caller can tell a refusal from an empty list.
    auto const* data = TRY(response.optional_value("data"));
    std::optional<PeerEntry> first;
    if (data) {
        auto data_fields = TRY(object_fields(*data, "PeersResponseData", DATA_FIELDS));
        auto const* peers = TRY(data_fields.required_value("peers"));
        if (peers->kind != StrictJson::Kind::Array)
            return fail(data_fields.type_error("peers", "a sequence", *peers));
        // Every entry must be well formed, though only the first is used.
        for (auto const& element : peers->elements) {
            auto entry = TRY(object_fields(element, "PeerEntry", ENTRY_FIELDS));
            PeerEntry peer { TRY(entry.required_string("wireDeviceId")), TRY(entry.required_string("listenAddress")) };
            if (!first)
                first = std::move(peer);
        }
    }
    return std::pair { success, std::move(first) };
}

}

Result<std::optional<PeerEntry>> discover_peer(
    std::string_view base_url, std::string const& token, ByteView own_device_id, std::stop_token stop)
{
    auto request = authorized(HttpMethod::Get,
        fmt::format("{}{}?wireDeviceId={}", base_url, PEERS_PATH, device_id_hex(own_device_id)), token);
    // The temporary client lives until the end of this statement; the response is a value of its
    // own and outlives it.
    auto response = send_authorized(*sync_http_client(std::move(stop)), request);
    if (!response)
        return fail("discover_peer request: " + response.error());
    if (response->status < 200 || response->status > 299)
        return fail(fmt::format("discover_peer: HTTP {}", response->status));
    auto decoded = read_peers_response(response->body);
    if (!decoded)
        return fail("discover_peer parse: " + decoded.error());
    // Checked after parsing, so a malformed body is reported as a parse error even when it says
    // success=false.
    if (!decoded->first)
        return fail("discover_peer: backend returned success=false");
    // An empty optional is a successful answer: no peer is announced.
    return std::move(decoded->second);
}

Result<void> heartbeat(std::string_view base_url, std::string const& token, ByteView own_device_id,
    std::string const& listen_address, std::stop_token stop)
{
    auto request = authorized(HttpMethod::Post, fmt::format("{}{}", base_url, HEARTBEAT_PATH), token);
    // The ordered JSON type keeps wireDeviceId ahead of listenAddress; the default one would sort
    // the keys.
    set_json_body(request, { { "wireDeviceId", device_id_hex(own_device_id) }, { "listenAddress", listen_address } });
    auto response = send_authorized(*sync_http_client(std::move(stop)), request);
    if (!response)
        return fail("heartbeat request: " + response.error());
    // Any 2xx will do, as the body is not read: 204 passes, 304 fails.
    if (response->status < 200 || response->status > 299)
        return fail(fmt::format("heartbeat: HTTP {}", response->status));
    return {};
}

void unregister_endpoint(std::string_view base_url, std::string const& token, ByteView device_id)
{
    auto request = authorized(HttpMethod::Post, fmt::format("{}{}", base_url, UNREGISTER_PATH), token);
    // The outer braces hold one key and value pair, which makes an object: the id bytes 0a ff give
    // {"wireDeviceId":"0aff"}.
    set_json_body(request, { { "wireDeviceId", device_id_hex(device_id) } });
    (void)send_authorized(*sync_http_client({}, UNREGISTER_LIMIT), request);
}

}
