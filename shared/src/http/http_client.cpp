#include "http/http_client.h"

#include "base/wipe.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace tarnu {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

void* plain_malloc(std::size_t size) { return std::malloc(size); }

void* plain_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

char* wiping_strdup(char const* text)
{
    std::size_t const size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

void ensure_curl_initialised()
{
    // curl_global_init is not thread-safe; a function-local static runs it exactly once.
    // libcurl's buffers (the headers it sends, the bytes it receives) may hold a session token
    // or a provider's key: what it frees is wiped first.
    static bool const initialised = curl_global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, wiping_free, wiping_realloc,
                                        wiping_strdup, plain_calloc)
        == CURLE_OK;
    (void)initialised;
}

struct CurlHandle {
    CURL* handle { curl_easy_init() };
    curl_slist* headers { nullptr };
    curl_slist* resolve { nullptr };
    curl_slist* loopback { nullptr };
    ~CurlHandle()
    {
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
        curl_slist_free_all(loopback);
        if (handle)
            curl_easy_cleanup(handle);
    }
};

struct Transfer {
    HttpResponse response;
    std::size_t limit { MAX_RESPONSE_BYTES };
    bool over_limit { false };
    bool head_complete { false };  // the final response's header block has ended
    // A body that is not handed over (a failed or cut-off transfer) may still hold a token.
    ~Transfer() { wipe_bytes(response.body.data(), response.body.size()); }
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::stop_token const*>(user)->stop_requested() ? 1 : 0;
}

// With a stop token the transfer runs on a multi handle that looks at the token every 100 ms:
// libcurl calls the progress function only about once a second while nothing arrives.
CURLcode perform(CURL* handle, std::stop_token const& stop)
{
    if (!stop.stop_possible())
        return curl_easy_perform(handle);
    CURLM* multi = curl_multi_init();
    if (!multi)
        return curl_easy_perform(handle);
    CURLcode result = CURLE_OK;
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return curl_easy_perform(handle);
    }
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
                    result = message->data.result;
            }
            break;
        }
        if (stop.stop_requested()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi, handle);
    curl_multi_cleanup(multi);
    return result;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const bytes = size * count;
    auto& body = transfer.response.body;
    if (body.size() + bytes > transfer.limit) {
        transfer.over_limit = true;
        return 0;  // aborts the transfer
    }
    if (body.size() + bytes > body.capacity()) {
        // The body may hold a token: the buffer it outgrows is wiped, not left to the heap.
        std::vector<std::uint8_t> grown;
        grown.reserve(std::max(body.size() + bytes, std::min(body.capacity() * 2, transfer.limit)));
        grown.assign(body.begin(), body.end());
        wipe_bytes(body.data(), body.size());
        body.swap(grown);
    }
    body.insert(body.end(), data, data + bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: interim (1xx) headers are dropped.
        transfer.response.headers.clear();
        transfer.head_complete = false;
        auto space = line.find(' ');
        int status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        transfer.response.status = static_cast<std::uint16_t>(status);
    } else if (line.empty()) {
        if (transfer.response.status >= 200)
            transfer.head_complete = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        transfer.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return bytes;
}

// Adds the certificates of a PEM file to the TLS context's store, beside the system's, so a
// test CA is trusted while host-name verification stays on.
CURLcode add_extra_certificates(CURL*, void* ssl_ctx, void* user)
{
    auto const* path = static_cast<std::string const*>(user);
    BIO* file = BIO_new_file(path->c_str(), "r");
    if (!file)
        return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, certificate) == 1)
            ++added;
        X509_free(certificate);
    }
    BIO_free(file);
    ERR_clear_error();  // the end of the file reads as a "no start line" error
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// OpenSSL keeps a connection's last deciphered record (a token, a reply) in its buffer until the
// next one overwrites it; this has it wiped once handed over. Then the test CA, when there is one.
CURLcode prepare_tls_context(CURL* handle, void* ssl_ctx, void* extra_ca_file)
{
    SSL_CTX_set_options(static_cast<SSL_CTX*>(ssl_ctx), SSL_OP_CLEANSE_PLAINTEXT);
    return extra_ca_file ? add_extra_certificates(handle, ssl_ctx, extra_ca_file) : CURLE_OK;
}

// Whether libcurl's TLS is OpenSSL's, whose context the callback above expects.
bool tls_is_openssl()
{
    static bool const openssl = [] {
        auto const* info = curl_version_info(CURLVERSION_NOW);
        return info && info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
    }();
    return openssl;
}

struct UrlHost {
    std::string host;  // IPv6 in brackets, as libcurl gives it
    std::string port;  // the scheme's default when the URL names none
};

std::optional<UrlHost> url_host(std::string const& url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return std::nullopt;
    std::optional<UrlHost> found;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK
        && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK
        && curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        found = UrlHost { host, port };
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return found;
}

bool is_localhost_name(std::string_view host) { return equals_ignoring_case(host, "localhost"); }

// A literal loopback address or the name localhost.
bool is_loopback_host(std::string_view host)
{
    if (is_localhost_name(host))
        return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address {};
        return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &address) == 1
            && IN6_IS_ADDR_LOOPBACK(&address);
    }
    in_addr address {};
    return inet_pton(AF_INET, std::string(host).c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool header_is_valid(std::pair<std::string, std::string> const& header)
{
    auto const& [name, value] = header;
    if (name.empty())
        return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7f || c == ':')
            return false;
    }
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient(HttpClientOptions options, std::optional<std::string> pinned_resolve)
        : m_options(options)
        , m_pinned_resolve(std::move(pinned_resolve))
    {
    }

    std::expected<HttpResponse, HttpError> send(HttpRequest const& request) override
    {
        std::string const shown_url = redact_url(request.url);
        auto const transport_error = [&](std::string const& cause, bool timed_out = false) {
            return std::unexpected(HttpError {
                fmt::format("libcurl: request to {} failed: {}", shown_url, cause), timed_out, std::nullopt });
        };
        for (auto const& header : request.headers) {
            if (!header_is_valid(header))
                return transport_error("a request header holds a line break or an invalid name");
        }

        CurlHandle curl;
        if (!curl.handle)
            return transport_error("cannot create a transfer handle");
        Transfer transfer;
        transfer.limit = m_options.max_response_bytes;
        char error_buffer[CURL_ERROR_SIZE] = {};
        CURL* h = curl.handle;

        bool has_content_type = false;
        for (auto const& [name, value] : request.headers) {
            has_content_type = has_content_type || equals_ignoring_case(name, "Content-Type");
            // "Name;" is libcurl's way to send a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            WipeOnExit wipe_line { line };  // "Authorization: Bearer ..."
            curl.headers = curl_slist_append(curl.headers, line.c_str());
        }
        // Keep libcurl from adding headers of its own choosing to a POST.
        curl.headers = curl_slist_append(curl.headers, "Expect:");
        if (!has_content_type)
            curl.headers = curl_slist_append(curl.headers, "Content-Type:");

        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A name lookup that never answers is left to its thread: the clean-up after a stop or
        // a time limit does not wait for it.
        curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
        // A proxy's answer to CONNECT is not the server's: only the server's head is the response.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_options.max_response_bytes));
        if (m_options.connect_timeout)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout->count()));
        if (m_options.total_timeout)
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.total_timeout->count()));
        if (!m_options.use_proxy)
            curl_easy_setopt(h, CURLOPT_PROXY, "");
        if (m_options.stop.stop_possible()) {
            // Also for what runs between the polls of perform(), e.g. a long body.
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &m_options.stop);
        }
        if (tls_is_openssl()) {
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, prepare_tls_context);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, m_options.extra_ca_file ? &*m_options.extra_ca_file : nullptr);
        } else if (m_options.extra_ca_file) {
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_certificates);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*m_options.extra_ca_file);
        }
        if (auto target = url_host(request.url); target && !m_pinned_resolve && is_loopback_host(target->host)) {
            // This machine, and nothing else: never through a proxy (which would reach its own
            // loopback, with the request in clear on the way), and "localhost" never through the
            // resolver, which may answer any address for it.
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            if (is_localhost_name(target->host)) {
                auto entry = fmt::format("{}:{}:127.0.0.1,[::1]", target->host, target->port);
                curl.loopback = curl_slist_append(curl.loopback, entry.c_str());
                curl_easy_setopt(h, CURLOPT_RESOLVE, curl.loopback);
            }
        }
        if (m_pinned_resolve) {
            curl.resolve = curl_slist_append(curl.resolve, m_pinned_resolve->c_str());
            curl_easy_setopt(h, CURLOPT_CONNECT_TO, curl.resolve);
        }
        if (request.method == HttpMethod::Post) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(
                h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : reinterpret_cast<char const*>(request.body.data()));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            if (!request.body.empty()) {
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<char const*>(request.body.data()));
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
            }
        }

        CURLcode const code = perform(h, m_options.stop);
        std::optional<std::uint16_t> head_status
            = transfer.head_complete ? std::optional<std::uint16_t>(transfer.response.status) : std::nullopt;
        if (transfer.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
            // libcurl refuses a too large Content-Length while still reading the head.
            if (transfer.response.status >= 200)
                head_status = transfer.response.status;
            return std::unexpected(
                HttpError { fmt::format("failed to read response body: the body from {} exceeds {} bytes", shown_url,
                                m_options.max_response_bytes),
                    false, head_status });
        }
        if (code != CURLE_OK) {
            std::string cause = curl_easy_strerror(code);
            if (error_buffer[0] != '\0')
                cause += fmt::format(" ({})", error_buffer);
            // Once the head is in, a failure is one of reading the body, time limit or not, and
            // callers read timed_out as "no answer came".
            if (transfer.head_complete)
                return std::unexpected(
                    HttpError { fmt::format("failed to read response body: libcurl: {}", cause), false, head_status });
            return transport_error(cause, code == CURLE_OPERATION_TIMEDOUT);
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        transfer.response.status = static_cast<std::uint16_t>(status);
        return std::move(transfer.response);
    }

private:
    HttpClientOptions m_options;
    // "::address:port" for CURLOPT_CONNECT_TO: every connection goes to the approved address,
    // whatever the URL names, while Host and TLS still use the URL's host name.
    std::optional<std::string> m_pinned_resolve;
};

}

std::optional<std::string> HttpResponse::header(std::string_view name) const
{
    for (auto const& [key, value] : headers) {
        if (equals_ignoring_case(key, name))
            return value;
    }
    return std::nullopt;
}

HttpClientOptions provider_http_options()
{
    HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    options.total_timeout = std::chrono::seconds(60);
    return options;
}

std::unique_ptr<HttpClient> build_http_client(HttpClientOptions options)
{
    ensure_curl_initialised();
    return std::make_unique<CurlHttpClient>(options, std::nullopt);
}

Result<std::unique_ptr<HttpClient>> build_pinned_http_client(
    std::string const& host, std::string const& address, std::uint16_t port, HttpClientOptions options)
{
    ensure_curl_initialised();
    if (host.empty() || host.find_first_of(":/[] \r\n") != std::string::npos)
        return fail("pinned client builder failed: the host name is not valid");
    if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos)
        return fail("pinned client builder failed: the address is not an IP address");
    bool const is_ipv6 = address.find(':') != std::string::npos;
    options.use_proxy = false;
    auto resolve = fmt::format("::{}:{}", is_ipv6 ? "[" + address + "]" : address, port);
    return std::unique_ptr<HttpClient>(std::make_unique<CurlHttpClient>(options, std::move(resolve)));
}

std::string redact_url(std::string_view url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        auto cut = url.find_first_of("?#");
        return std::string(url.substr(0, cut));
    }
    auto authority_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    auto authority = url.substr(authority_start,
        authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string out = std::string(url.substr(0, authority_start)) + std::string(authority);
    if (authority_end != std::string_view::npos && url[authority_end] == '/') {
        auto path_end = url.find_first_of("?#", authority_end);
        out += url.substr(
            authority_end, path_end == std::string_view::npos ? std::string_view::npos : path_end - authority_end);
    }
    return out;
}

}
