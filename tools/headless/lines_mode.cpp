#include "lines_mode.h"

#include "host.h"

#include "app/task_queue.h"
#include "base/files.h"
#include "base/stack_wipe.h"
#include "base/wipe.h"
#include "json/ipc_json.h"
#include "json/json_text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <string>

namespace tarnu::headless {

namespace {

// Writes every byte of the pieces, in order, straight to standard output. A failed write is
// dropped: the reader is gone and nobody is left to tell.
void write_out(std::span<iovec> pieces) { (void)write_all(STDOUT_FILENO, pieces); }

void write_text(std::string const& text) { (void)write_all(STDOUT_FILENO, text); }

bool is_json_text(Result<Reply> const& outcome)
{
    return outcome && outcome->is_binary() && outcome->get_binary().has_subtype()
        && outcome->get_binary().subtype() == JSON_TEXT_SUBTYPE;
}

// A reply line up to its value: {"id":ID,"ok":
std::string ok_head(nlohmann::json const& id)
{
    std::string head = "{\"id\":";
    append_json_text(head, id);
    head += ",\"ok\":";
    return head;
}

// A lock that another thread may release: a reply sent in pieces takes it where its first piece
// is written and gives it back where its outcome arrives.
class Gate {
public:
    void lock() { m_free.acquire(); }
    void unlock() { m_free.release(); }

private:
    std::binary_semaphore m_free { 1 };
};

// The one writer of standard output. Writes run on a thread of their own, in the order they
// were handed over, so that a command writing a long reply goes on while the reader takes
// what it wrote. Lines never interleave: a reply sent in pieces holds `posting` from its first
// piece to its end (events and other replies wait for it).
class Output {
public:
    Output()
        : m_writer("tarnu-stdout", 1)
    {
    }

    void line(std::string text)
    {
        text += '\n';
        std::lock_guard lock(posting);
        post_locked(std::move(text));
    }

    void reply(nlohmann::json const& id, Result<Reply> outcome)
    {
        if (!is_json_text(outcome)) {
            // A reply may be the session token (login, get_auth_token).
            auto text = reply_line(id, outcome);
            if (outcome)
                wipe_strings(*outcome);
            return line(std::move(text));
        }
        // A list that is already JSON text goes out from its own buffer, not copied into a line.
        std::string head = ok_head(id);
        auto body = std::make_shared<Reply>(std::move(*outcome));
        std::lock_guard lock(posting);
        m_writer.post([head = std::move(head), body] {
            auto const& bytes = body->get_binary();
            char tail[] = "}\n";
            std::array<iovec, 3> pieces { { { const_cast<char*>(head.data()), head.size() },
                { const_cast<std::uint8_t*>(bytes.data()), bytes.size() }, { tail, 2 } } };
            write_out(pieces);
        });
    }

    // Called with `posting` held.
    void post_locked(std::string text)
    {
        m_writer.post([text = std::move(text)]() mutable {
            write_text(text);
            wipe_bytes(text.data(), text.size());
        });
    }

    // Every write handed over so far is done.
    void drain() { m_writer.shutdown(); }

    Gate posting;

private:
    TaskQueue m_writer;
};

Output& output()
{
    static Output instance;
    return instance;
}

// One request's reply, sent in pieces when its command writes a long list.
class LineStream final : public ReplyStream {
public:
    explicit LineStream(nlohmann::json id)
        : m_id(std::move(id))
    {
    }

    void write(std::string piece) override
    {
        if (!m_held) {
            output().posting.lock();
            m_held = true;
            output().post_locked(ok_head(m_id));
        }
        output().post_locked(std::move(piece));
    }

    // The outcome ends a reply begun in pieces: "}" on success, the error member after the
    // partial value otherwise.
    void finish(Result<Reply> outcome)
    {
        if (!m_held)
            return output().reply(m_id, std::move(outcome));
        std::string tail;
        if (!outcome) {
            tail += ",\"err\":";
            append_json_string(tail, outcome.error());
        }
        tail += "}\n";
        output().post_locked(std::move(tail));
        m_held = false;
        output().posting.unlock();
    }

private:
    nlohmann::json m_id;
    bool m_held { false };  // written by the command's threads one after another, never at once
};

void write_line(std::string text) { output().line(std::move(text)); }

// The request lines waiting to be handled. A line may carry a password or a passphrase, so no
// copy of it is left behind in freed or unused memory: not when the buffer grows, not when a
// handled line is dropped from its front.
class PendingInput {
public:
    PendingInput() = default;
    ~PendingInput() { wipe_bytes(m_text.data(), m_text.size()); }
    PendingInput(PendingInput const&) = delete;
    PendingInput& operator=(PendingInput const&) = delete;

    std::string_view text() const { return m_text; }
    bool empty() const { return m_text.empty(); }
    std::size_t size() const { return m_text.size(); }

    void append(std::string_view more)
    {
        if (m_text.size() + more.size() > m_text.capacity()) {
            std::string larger;
            larger.reserve(std::max(m_text.capacity() * 2, m_text.size() + more.size()));
            larger.append(m_text);
            wipe_bytes(m_text.data(), m_text.size());
            m_text.swap(larger);
        }
        m_text.append(more);
    }

    // Drops the first `count` bytes (handled lines).
    void drop_front(std::size_t count)
    {
        std::size_t const rest = m_text.size() - count;
        std::memmove(m_text.data(), m_text.data() + count, rest);
        wipe_bytes(m_text.data() + rest, count);
        m_text.resize(rest);
    }

private:
    std::string m_text;
};

void handle_line(Host& host, std::string_view line)
{
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos)
        return;
    auto parsed = parse_ipc_request(line);
    if (!parsed && parsed.error() != "not JSON") {
        write_line(reply_line(scan_request_id(line).value_or(nullptr), fail("invalid request: " + parsed.error())));
        return;
    }
    if (!parsed || !parsed->is_object()) {
        write_line(reply_line(
            scan_request_id(line).value_or(nullptr), fail(std::string("invalid request: expected a JSON object"))));
        return;
    }
    auto& request = *parsed;
    nlohmann::json id = request.contains("id") ? std::move(request["id"]) : nlohmann::json(nullptr);
    auto command = request.find("cmd");
    if (command == request.end() || !command->is_string()) {
        write_line(reply_line(id, fail(std::string("invalid request: `cmd` must be a string"))));
        return;
    }
    nlohmann::json args = request.contains("args") ? std::move(request["args"]) : nlohmann::json::object();
    auto stream = std::make_shared<LineStream>(id);
    host.handle(
        command->get<std::string>(), std::move(args),
        [stream](Result<Reply> outcome) { stream->finish(std::move(outcome)); }, stream);
}

}

int run_lines_mode(Application& app, sigset_t const& stop_signals)
{
    app.set_event_sink([](std::string name, nlohmann::json payload) { write_line(event_text(name, payload)); });
    Host host(app);

    // A list reply is megabytes: a larger pipe buffer saves most of the round trips to the
    // reader. Only a hint; the default works too.
    (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);

    int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signals < 0) {
        fmt::print(stderr, "tarnu-headless: signalfd: {}\n", std::strerror(errno));
        return 1;
    }

    PendingInput pending;
    std::size_t scanned = 0;  // the leading bytes of `pending` known to hold no line break
    char buffer[65536];
    WipeOnExit wipe_buffer { buffer };
    bool reading = true;
    while (reading) {
        pollfd fds[2] = { { STDIN_FILENO, POLLIN, 0 }, { signals, POLLIN, 0 } };
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN)
            break;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            reading = false;
        } else {
            pending.append(std::string_view(buffer, static_cast<std::size_t>(count)));
            wipe_bytes(buffer, static_cast<std::size_t>(count));
        }
        std::size_t start = 0;
        // Only the new bytes are searched: a multi-MiB line arrives in many reads.
        auto const text = pending.text();
        for (auto end = text.find('\n', scanned); end != std::string::npos; end = text.find('\n', start)) {
            handle_line(host, text.substr(start, end - start));
            start = end + 1;
        }
        pending.drop_front(start);
        scanned = pending.size();
        if (!reading && !pending.empty())
            handle_line(host, pending.text());
        // The lines just read may have carried a password: what reading and parsing them left
        // below this loop goes before the next wait.
        wipe_stack_and_registers();
    }
    close(signals);
    // Every command queued so far still replies before the process ends.
    app.shutdown();
    output().drain();
    return 0;
}

}
