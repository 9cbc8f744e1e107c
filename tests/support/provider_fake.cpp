/*
 * Serves HTTP on a loopback port, with or without TLS, and makes test certificates by running the
 * openssl command. The ProviderFake constructor binds the port and starts a thread in serve(),
 * which accepts one connection at a time and passes it to handle() to read, record and answer, so
 * a slow client delays those behind it. The test thread shares the request and reply lists with it
 * under m_mutex, and steers it through atomic flags that serve() checks between connections.
 * Sockets left unanswered on purpose stay open in a list local to serve() until they are dropped
 * or the loop stops.
 */
#include "provider_fake.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tarnu::test {

namespace {

// The command goes through the shell, so paths in it need quoting. Its output is discarded, which
// leaves the command line as the only detail in the error.
void run(std::string const& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(
        text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads or writes over the plain socket or the TLS session.
struct Stream {
    int socket;
    SSL* ssl { nullptr };

    // Both branches return the byte count, or zero or less at the end or on an error, so callers
    // need one test.
    long read(char* buffer, std::size_t size)
    {
        if (ssl)
            return SSL_read(ssl, buffer, static_cast<int>(size));
        return ::recv(socket, buffer, size, 0);
    }
    // One call may take only part of the bytes, hence the loop. A client that has gone away ends
    // it quietly.
    void write(std::string const& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL covers the plain socket; SSL_write has no such flag and relies on
            // SIGPIPE being ignored by the constructor.
            long n = ssl ? SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                         : ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }
};

RecordedRequest parse_request(std::string raw)
{
    RecordedRequest request;
    request.raw = raw;
    auto head_end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, head_end);
    request.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto space = first.find(' ');
    request.method = first.substr(0, space);
    // The target lies between the first and last space: in "POST /a?b=1 HTTP/1.1" these are at 4
    // and 11, so 6 characters from 5 give "/a?b=1".
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    // The head was cut before the blank line, so its last header has no line end; the search then
    // gives npos and the loop stops after that header.
    while (line_end != std::string::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    return request;
}

}

// Needs at least one name, as the first becomes the certificate's CN. The names "a.test" and
// "b.test" give "subjectAltName=DNS:a.test,DNS:b.test".
TestCertificates::TestCertificates(std::vector<std::string> dns_names)
{
    auto const dir = m_dir.path().string();
    std::string san = "subjectAltName=";
    for (std::size_t i = 0; i < dns_names.size(); ++i)
        san += (i ? ",DNS:" : "DNS:") + dns_names[i];
    std::ofstream(m_dir.path() / "ext.cnf") << san << "\n";
    run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Test-CA "
                    "-keyout '{0}/ca.key' -out '{0}/ca.pem'",
        dir));
    run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN={1} "
                    "-keyout '{0}/server.key' -out '{0}/server.csr'",
        dir, dns_names.front()));
    // Signing comes last because it needs the CA pair and the request made above. The names enter
    // the certificate here, through ext.cnf.
    run(fmt::format("openssl x509 -req -in '{0}/server.csr' -CA '{0}/ca.pem' -CAkey '{0}/ca.key' -CAcreateserial "
                    "-days 2 -extfile '{0}/ext.cnf' -out '{0}/server.pem'",
        dir));
}

ProviderFake::ProviderFake(TestCertificates const* tls)
{
    // A TLS write to a client that gave up must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (!context || SSL_CTX_use_certificate_chain_file(context, tls->certificate_file().c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(context, tls->key_file().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot set up the TLS fake");
        m_tls_context = context;
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one and getsockname reads it back.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    socklen_t length = sizeof address;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, since serve() uses the listener and TLS context set up above.
    m_thread = std::thread([this] { serve(); });
}

ProviderFake::~ProviderFake()
{
    // The thread must be joined before the listener is closed and the context freed, because it
    // uses both.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listener);
    if (m_tls_context)
        SSL_CTX_free(static_cast<SSL_CTX*>(m_tls_context));
}

void ProviderFake::reply(CannedReply reply)
{
    std::lock_guard lock(m_mutex);
    m_replies.push_back(std::move(reply));
}

std::vector<RecordedRequest> ProviderFake::requests()
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::optional<RecordedRequest> ProviderFake::last_request()
{
    std::lock_guard lock(m_mutex);
    if (m_requests.empty())
        return std::nullopt;
    return m_requests.back();
}

std::string ProviderFake::url(std::string const& host) const
{
    return fmt::format("{}://{}:{}", m_tls_context ? "https" : "http", host, m_port);
}

void ProviderFake::serve()
{
    std::vector<int> silent_connections;
    while (!m_stop) {
        // exchange reads and clears the flag in one step, so each drop request is handled once.
        if (m_drop_held.exchange(false)) {
            for (int socket : silent_connections)
                ::close(socket);
            silent_connections.clear();
        }
        pollfd entry { m_listener, POLLIN, 0 };
        // The 50 ms limit lets an idle loop notice a stop or drop request without a new
        // connection.
        if (::poll(&entry, 1, 50) <= 0)
            continue;
        int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        if (m_silent) {
            // Kept open unread: closing it would give the client an outcome instead of a wait.
            silent_connections.push_back(socket);
            continue;
        }
        if (m_holding) {
            handle(socket, false);
            silent_connections.push_back(socket);
            continue;
        }
        handle(socket, true);
        ::close(socket);
    }
    for (int socket : silent_connections)
        ::close(socket);
}

// Leaves the socket open on every path; serve() closes or keeps it.
void ProviderFake::handle(int socket, bool answer)
{
    // A client that stalls for 10 seconds in a read is given up, so it cannot block the thread
    // forever.
    timeval limit { 10, 0 };
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Stream stream { socket };
    SSL* ssl = nullptr;
    if (m_tls_context) {
        ssl = SSL_new(static_cast<SSL_CTX*>(m_tls_context));
        SSL_set_fd(ssl, socket);
        if (SSL_accept(ssl) != 1) {
            // OpenSSL's error queue belongs to the thread, so a failed handshake must not leave
            // entries for the next connection.
            ERR_clear_error();
            SSL_free(ssl);
            return;
        }
        stream.ssl = ssl;
    }
    std::string raw;
    char buffer[16384];
    std::size_t expected = std::string::npos;
    // The full length is unknown until the head is in. With the blank line at 50 and a
    // Content-Length of 12, reading stops at 50 + 4 + 12 = 66 bytes. Without that header the body
    // counts as empty.
    while (expected == std::string::npos || raw.size() < expected) {
        long n = stream.read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        raw.append(buffer, static_cast<std::size_t>(n));
        auto head_end = raw.find("\r\n\r\n");
        if (expected == std::string::npos && head_end != std::string::npos) {
            std::size_t content_length = 0;
            auto parsed = parse_request(raw.substr(0, head_end + 4));
            for (auto const& [name, value] : parsed.headers) {
                if (lower(name) == "content-length")
                    content_length = std::stoul(value);
            }
            expected = head_end + 4 + content_length;
        }
    }
    CannedReply reply;
    if (raw.empty()) {
        // The client gave up during the handshake (an untrusted certificate): nothing was sent.
        if (ssl)
            SSL_free(ssl);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the answer is sent, so a test whose client has its reply already finds
        // the request in last_request().
        m_requests.push_back(parse_request(raw));
        if (!answer) {
            if (ssl)
                SSL_free(ssl);
            return;
        }
        if (!m_replies.empty()) {
            // With two replies queued, the third request has index min(2, 1) = 1 and gets the
            // second reply again.
            reply = m_replies[std::min(m_next_reply, m_replies.size() - 1)];
            ++m_next_reply;
        }
    }
    // Built and sent after the lock is released, so a slow client does not block requests() or
    // reply().
    std::string response = fmt::format("HTTP/1.1 {} Reply\r\n", reply.status);
    for (auto const& [name, value] : reply.headers)
        response += name + ": " + value + "\r\n";
    response += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size()) + reply.body;
    stream.write(response);
    if (ssl) {
        // Sends the TLS close notice, so the client can tell a finished reply from a cut
        // connection.
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

}
