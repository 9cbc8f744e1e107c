#include "lines_mode.h"

#include "host.h"
#include "json/ipc_json.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarnu::headless {

namespace {

std::mutex g_stdout_mutex;

// One whole line per call, so replies and events never interleave mid-line.
void write_line(std::string const& text)
{
    std::lock_guard lock(g_stdout_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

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
        write_line(reply_line(scan_request_id(line).value_or(nullptr), fail(std::string("invalid request: expected a JSON object"))));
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
    host.handle(command->get<std::string>(), std::move(args),
        [id](Result<Reply> outcome) { write_line(reply_line(id, outcome)); });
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

    std::string pending;
    std::size_t scanned = 0;  // the leading bytes of `pending` known to hold no line break
    char buffer[65536];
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
            pending.append(buffer, static_cast<std::size_t>(count));
        }
        std::size_t start = 0;
        // Only the new bytes are searched: a multi-MiB line arrives in many reads.
        for (auto end = pending.find('\n', scanned); end != std::string::npos; end = pending.find('\n', start)) {
            handle_line(host, std::string_view(pending).substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
        scanned = pending.size();
        if (!reading && !pending.empty())
            handle_line(host, pending);
    }
    close(signals);
    // Every command queued so far still replies before the process ends.
    app.shutdown();
    return 0;
}

}
