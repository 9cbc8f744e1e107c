// window_bench: what the window benchmarks share: the window against its own fake server, the
// page's bridge calls in an async script, the gates an enrolled agent passes, and the median.
// Each step says on stderr why it failed and returns false; the benchmark then exits 1.
#pragma once

#include "window_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarnu::bench::window {

using namespace tarnu::test::window;

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Wraps an async body for WebDriver's async script: its value, or {error}.
inline std::string async_body(std::string const& body)
{
    return "(async () => {\n" + body + "\n})().then(done, (e) => done({ error: String(e) }));";
}

// call(cmd, args): the bridge's reply, thrown on an error; frame(): the next animation frame.
inline constexpr char const* CALL = R"(
const call = (cmd, args = {}) => window.webkit.messageHandlers.tarnu.postMessage({ cmd, args }).then((raw) => {
  const reply = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if ('err' in reply) throw new Error(cmd + ': ' + reply.err);
  return reply.ok;
});
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
)";

inline bool has_display()
{
    if (!Display::get().name().empty())
        return true;
    std::fprintf(stderr, "no X display: run under xvfb-run\n");
    return false;
}

// Points the environment's agent at the started fake server.
inline bool use_server(Environment& env, FakeServer& server)
{
    auto url = server.url();
    if (!url) {
        std::fprintf(stderr, "%s\n", url.error().c_str());
        return false;
    }
    env.server_url = *url;
    return true;
}

inline bool open_window(WindowSession& session)
{
    if (auto opened = session.open(); !opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return false;
    }
    return true;
}

// Signs in, unlocks the database with `database_password` and imports an enrollment package
// the fake server writes under `passphrase`, all through the bridge.
inline bool pass_gates(
    Environment const& env, WindowSession& session, std::string const& database_password, std::string const& passphrase)
{
    auto const package = env.root.path() / "org.tarnu";
    std::string const write_package = FAKE_SERVER + " --write-package " + package.string() + " --passphrase '"
        + passphrase + "' --org org-demo > /dev/null";
    if (std::system(write_package.c_str()) != 0) {
        std::fprintf(stderr, "no enrollment package\n");
        return false;
    }
    auto const gates = session.async_script(
        async_body(std::string(CALL) + "await call('login', { email: 'demo@tarnu.example', password: 'demo' });"
            + "await call('unlock_database', { password: '" + database_password + "' });"
            + "await call('import_enrollment_package', { passphrase: '" + passphrase + "', filePath: '"
            + package.string() + "' }); return true;"));
    if (gates != true) {
        std::fprintf(stderr, "the gates did not pass: %s\n", gates.dump().c_str());
        return false;
    }
    return true;
}

// The shell reads its gates when it starts: a reload shows it signed in, unlocked and enrolled.
inline bool reload_past_gates(WindowSession& session)
{
    session.script("location.reload(); return true;");
    if (!session.wait_for("document.querySelector('.sidebar')")) {
        std::fprintf(stderr, "the shell did not show after the gates\n");
        return false;
    }
    return true;
}

}
