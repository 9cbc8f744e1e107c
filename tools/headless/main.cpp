// tarnu-headless: the application core without a window, for scripts, browser tests and
// benchmarks.
//
//   tarnu-headless              JSON lines on stdin/stdout: {"id":N,"cmd":NAME,"args":{...}} in,
//                               {"id":N,"ok":VALUE} or {"id":N,"err":TEXT} out when the command
//                               replies (login replies may overtake others), {"event":NAME}
//                               lines for events. A long list goes out while it is read; if
//                               it then fails, its line ends {"id":N,"ok":[...],"err":TEXT}:
//                               a reply with "err" failed, whatever came before it. Ends at the end of stdin, after every queued
//                               command has replied. Nothing else is written to stdout: the
//                               database's progress lines go to stderr.
//   tarnu-headless --http PORT  serves the embedded front end and the same IPC on
//                               http://127.0.0.1:PORT (0: a free port) behind a per-run token;
//                               the page's full URL is the first line on stdout. Ends on
//                               SIGINT or SIGTERM.
//   --sync-listen HOST:PORT     the synchronization engine accepts peers there instead of
//                               dialing (port 0: a free one; "listening on HOST:PORT" on stderr).
//   --sync-announce HOST:PORT   the address the listening engine announces to the organization
//                               server instead of its own (one nobody answers at makes every
//                               dialer that finds it through discovery come in by the relay).
//
// One process per data directory: while another process holds it, the host says so on standard
// error and ends with status 1, touching nothing.
// Provider seams (see provider_flags.h): --provider-url NAME=URL, --resolve HOST=ADDRESS (both
// repeatable), --ca-file PATH, --now-offset SECONDS.
//
// Data directory from XDG_DATA_HOME, organization server from TARNU_SERVER_URL, file dialog
// from TARNU_TEST_DIALOG_PATH; TARNU_TEST_HOOKS=1 adds the test-only commands.
#include "host.h"
#include "http_mode.h"
#include "lines_mode.h"
#include "provider_flags.h"

#include "app/allocator.h"
#include "app/application.h"
#include "app/process_memory.h"
#include "base/timestamps.h"
#include "database/open.h"

#include "sync/wire/tcp_transport.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tarnu;

namespace {

int usage()
{
    fmt::print(stderr,
        "usage: tarnu-headless [--http PORT] [--sync-listen HOST:PORT] [--sync-announce HOST:PORT] "
        "[--provider-url NAME=URL]... "
        "[--resolve HOST=ADDRESS]... [--ca-file PATH] [--now-offset SECONDS]\n");
    return 2;
}

}

int main(int argc, char** argv)
{
    tarnu::keep_memory_out_of_dumps();
    tarnu::keep_large_buffers_on_the_heap();
    std::optional<int> http_port;
    headless::ProviderFlags provider_flags;
    std::optional<std::string> sync_listen;
    std::optional<std::string> sync_announce;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--http" && i + 1 < argc) {
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535)
                return usage();
            http_port = static_cast<int>(port);
        } else if (headless::is_provider_flag(arg) && i + 1 < argc) {
            auto applied = headless::apply_provider_flag(provider_flags, arg, argv[++i]);
            if (!applied) {
                fmt::print(stderr, "tarnu-headless: {}\n", applied.error());
                return usage();
            }
        } else if (arg == "--sync-listen" && i + 1 < argc) {
            sync_listen = argv[++i];
        } else if (arg == "--sync-announce" && i + 1 < argc) {
            sync_announce = argv[++i];
        } else {
            return usage();
        }
    }

    // Writes to a closed pipe or socket fail with EPIPE instead of ending the process. SIGINT and
    // SIGTERM are taken by sigwait in the modes, so every thread started from here blocks them.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Standard output carries replies and events only.
    set_progress_stream(stderr);
    // Before any command can run: the seams are read by every connector use.
    install_provider_seams(std::move(provider_flags.seams));
    set_clock_offset(provider_flags.clock_offset);

    auto app = Application::create();
    if (!app) {
        fmt::print(stderr, "tarnu-headless: {}\n", app.error());
        return 1;
    }
    if (sync_listen) {
        // Bound before any command runs, so a test can dial the printed address at once.
        auto listener = wire::TcpListener::bind(*sync_listen, {});
        if (!listener) {
            fmt::print(stderr, "tarnu-headless: {}\n", listener.error());
            return 1;
        }
        auto host = wire::split_host_port(*sync_listen);
        auto address = fmt::format("{}:{}", host ? host->first : std::string("127.0.0.1"), listener->port());
        fmt::print(stderr, "listening on {}\n", address);
        (*app)->context().sync_listen = SyncListen { sync_announce.value_or(address),
            std::make_shared<wire::TcpListener>(std::move(*listener)) };
    }
    headless::install_test_dialog(**app);
    if (headless::test_hooks_enabled())
        headless::register_test_hooks((*app)->dispatcher());

    int status = http_port ? headless::run_http_mode(**app, *http_port, stop_signals)
                           : headless::run_lines_mode(**app, stop_signals);
    // A command that would not end in time is abandoned: it still uses the core, so the
    // process ends here without destroying it.
    if (!(*app)->shutdown())
        end_process(status);
    return status;
}
