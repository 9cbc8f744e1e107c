// http_client: the one-operation HTTP interface behind every call to a provider or to the
// organization's server, and its libcurl implementations.
//
// execute() sends one complete request and returns the status, headers and whole body; every
// status (3xx included: redirects are never followed) is a successful execute. Failures up to
// the end of the body are error texts that start with "libcurl: " for transport failures, or
// "failed to read response body: " for failures while reading the body (a body above
// max_response_bytes is one). Error texts name the URL without its query or user information
// and never carry header values or the request body.
// A request to a loopback host (a literal loopback address, or the name "localhost", which is
// reached as 127.0.0.1 or ::1 without asking the resolver) never goes through a proxy.
// Secrets: the header lines the client builds, the body buffers it outgrows or drops and
// everything libcurl frees are wiped first; the request and the returned response stay the
// caller's to wipe.
// Ownership: a client is owned by whoever built it and used by one caller at a time.
// Threads: execute blocks the calling thread; no signals are raised (CURLOPT_NOSIGNAL). A name
// lookup that has not answered when the request ends (a stop, a time limit) is abandoned, not
// awaited.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

enum class HttpMethod { Get, Post };

struct HttpRequest {
    HttpMethod method { HttpMethod::Get };
    std::string url;                                           // absolute URL
    std::vector<std::pair<std::string, std::string>> headers;  // sent in list order
    std::vector<std::uint8_t> body;                            // empty: no body is sent
};

struct HttpResponse {
    std::uint16_t status { 0 };
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
    std::vector<std::uint8_t> body;

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    std::string body_text() const { return std::string(body.begin(), body.end()); }
};

inline constexpr std::size_t MAX_RESPONSE_BYTES = 8 * 1024 * 1024;

struct HttpClientOptions {
    std::optional<std::chrono::milliseconds> connect_timeout;  // nullopt: libcurl's default
    std::optional<std::chrono::milliseconds> total_timeout;    // whole request; nullopt: none
    std::size_t max_response_bytes { MAX_RESPONSE_BYTES };
    bool use_proxy { true };  // the environment's proxy settings
    // Once a stop is requested the transfer is aborted (within about 100 ms) and fails with
    // "libcurl: ... aborted ...".
    std::stop_token stop;
    std::optional<std::string> extra_ca_file;  // PEM certificates trusted besides the system store
};

// The settings of the provider connectors: connect 30 s, whole request 60 s.
HttpClientOptions provider_http_options();

struct HttpError {
    std::string message;
    bool timed_out { false };             // a time limit ran out
    std::optional<std::uint16_t> status;  // set when the head had arrived before the failure
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // The whole exchange with the failure's details.
    [[nodiscard]] virtual std::expected<HttpResponse, HttpError> send(HttpRequest const&) = 0;

    // The same with the failure as its message only.
    [[nodiscard]] Result<HttpResponse> execute(HttpRequest const& request)
    {
        auto response = send(request);
        if (!response)
            return fail(std::move(response.error().message));
        return std::move(*response);
    }
};

// The plain client. Building cannot fail.
std::unique_ptr<HttpClient> build_http_client(HttpClientOptions = provider_http_options());

// A client whose requests to `host` connect only to `address` (IPv4 or IPv6 text) on `port`;
// no proxy; TLS still checks the certificate against the host name. Fails with
// "pinned client builder failed: {cause}".
[[nodiscard]] Result<std::unique_ptr<HttpClient>> build_pinned_http_client(std::string const& host,
    std::string const& address, std::uint16_t port, HttpClientOptions = provider_http_options());

// The URL as it may appear in an error text: scheme, host, port and path; no user information,
// query or fragment (they may carry keys).
std::string redact_url(std::string_view url);

}
