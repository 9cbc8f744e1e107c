// provider_fake: a loopback fake of an HTTP provider that records every request byte for byte
// and answers from a queue of canned replies, over plain HTTP or TLS; and a test CA with a
// server certificate, generated into a temporary directory with the openssl command.
//
// Each connection carries one request (the reply closes it). Replies are taken in order; when
// the queue runs dry the last one is repeated (200 "{}" when none was given).
// Thread safety: the server runs on a thread of its own; the accessors lock.
#pragma once

#include "temp_dir.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnu::test {

// A CA and a certificate for the given DNS names signed by it (keys beside them).
class TestCertificates {
public:
    explicit TestCertificates(std::vector<std::string> dns_names);
    std::filesystem::path ca_file() const { return m_dir.path() / "ca.pem"; }
    std::filesystem::path certificate_file() const { return m_dir.path() / "server.pem"; }
    std::filesystem::path key_file() const { return m_dir.path() / "server.key"; }

private:
    TempDir m_dir;
};

struct CannedReply {
    int status { 200 };
    std::string body { "{}" };
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length and Connection
};

// One request as received: the raw bytes, and the parts for convenience.
struct RecordedRequest {
    std::string raw;
    std::string method;
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
};

class ProviderFake {
public:
    // Plain HTTP, or TLS with the given certificate.
    explicit ProviderFake(TestCertificates const* tls = nullptr);
    ~ProviderFake();
    ProviderFake(ProviderFake const&) = delete;

    void reply(CannedReply);
    void reply(int status, std::string body) { reply(CannedReply { status, std::move(body), {} }); }
    // Accepts connections without ever answering (for time limits).
    void stay_silent() { m_silent = true; }
    // Records each request whole and then never answers it: the provider has the message and the
    // client waits for an outcome that does not come.
    void hold_replies() { m_holding = true; }
    // Ends the held and silent connections without an answer (the client sees the connection
    // close before any reply) and answers later requests again.
    void drop_held()
    {
        m_holding = false;
        m_silent = false;
        m_drop_held = true;
    }

    std::vector<RecordedRequest> requests();
    std::optional<RecordedRequest> last_request();
    int port() const { return m_port; }
    // "http://127.0.0.1:PORT" or "https://{host}:PORT".
    std::string url(std::string const& host = "127.0.0.1") const;

private:
    void serve();
    void handle(int socket, bool answer);

    void* m_tls_context { nullptr };  // SSL_CTX
    int m_listener { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_silent { false };
    std::atomic<bool> m_holding { false };
    std::atomic<bool> m_drop_held { false };
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<CannedReply> m_replies;
    std::size_t m_next_reply { 0 };
    std::vector<RecordedRequest> m_requests;
};

}
