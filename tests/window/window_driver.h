// window_driver: helpers for the tests that drive the real window (build/bin/tarnu-agent under an
// X display) through WebKit's own WebDriver, which launches the application with --automation.
//
// Header-only: every tests/window/*_test.cpp is its own executable and includes this directly.
// Child processes run in their own process group with output in files and are ended with their
// objects. One thread uses an object at a time. Nothing here throws: failures come back as
// values (an error text, an empty string, a JSON error object) for the test to assert on.
#pragma once

#include "base/result.h"
#include "child_process.h"
#include "temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace tarnu::test::window {

inline std::string const AGENT = test::built_executable("tarnu-agent").string();
inline std::string const FAKE_SERVER = test::built_executable("tarnu-fake-server").string();
inline std::string const WEB_DRIVER = "/usr/bin/WebKitWebDriver";

// A child process with its output in files; killed (SIGTERM, then SIGKILL) when dropped.
class Process {
public:
    Process(std::vector<std::string> argv, std::vector<std::string> const& extra_env,
        std::filesystem::path const& output_dir, std::string const& tag)
        : m_stdout(output_dir / (tag + ".stdout"))
        , m_stderr(output_dir / (tag + ".stderr"))
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            bool overridden = false;
            for (auto const& extra : extra_env) {
                if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1))
                    overridden = true;
            }
            if (!overridden)
                env.push_back(entry);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> argv_c, env_c;
        for (auto& a : argv)
            argv_c.push_back(a.data());
        argv_c.push_back(nullptr);
        for (auto& e : env)
            env_c.push_back(e.data());
        env_c.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group: we end its children too
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&m_pid, argv_c[0], &actions, &attributes, argv_c.data(), env_c.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~Process() { stop(); }
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    bool running()
    {
        if (m_pid <= 0 || m_status)
            return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
            return false;
        }
        return true;
    }

    // Waits for the end; the raw wait status.
    int wait()
    {
        if (!m_status) {
            int status = 0;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
            m_status = status;
        }
        return *m_status;
    }

    void stop()
    {
        if (m_pid <= 0 || !running())
            return;
        kill(-m_pid, SIGTERM);
        for (int i = 0; i < 100 && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (running()) {
            kill(-m_pid, SIGKILL);
            wait();
        }
    }

    std::string out() const { return read(m_stdout); }
    std::string err() const { return read(m_stderr); }

private:
    static std::string read(std::filesystem::path const& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    pid_t m_pid { -1 };
    std::optional<int> m_status;
    std::filesystem::path m_stdout, m_stderr;
};

inline int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Polls `ready`; gives up after `limit` so a broken start fails the test instead of hanging it.
// The limit is a guard for a loaded machine, not a speed check.
template <typename Ready> bool wait_until(Ready ready, std::chrono::seconds limit = std::chrono::seconds(60))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The X display for the application: the one we were given, else an Xvfb of our own.
class Display {
public:
    static Display& get()
    {
        static Display display(true);
        return display;
    }
    // An Xvfb of this executable's own even when a display was given: what is on its screen is
    // ours alone, whatever other window tests run beside us on the shared one.
    static Display& own()
    {
        static Display display(false);
        return display;
    }
    std::string const& name() const { return m_name; }

private:
    explicit Display(bool take_given)
    {
        if (char const* given = std::getenv("DISPLAY"); take_given && given && *given) {
            m_name = given;
            return;
        }
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_xvfb = fork();
        if (m_xvfb == 0) {
            close(fds[0]);
            std::string const fd = std::to_string(fds[1]);
            // -noreset: between two tests the display may have no client left, and a server that
            // resets then refuses the next test's connection while it starts over.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
            m_name = ":" + number;
    }
    ~Display()
    {
        if (m_xvfb > 0) {
            kill(m_xvfb, SIGTERM);
            waitpid(m_xvfb, nullptr, 0);
        }
    }
    std::string m_name;
    pid_t m_xvfb { -1 };
};

// Fresh per-run directories, handed to every process of one test.
struct Environment {
    TempDir root;
    std::string display;
    std::string server_url { "http://127.0.0.1:9" };  // nothing listens there
    std::filesystem::path data() const { return root.path() / "data"; }
    std::filesystem::path runtime() const { return root.path() / "runtime"; }
    std::filesystem::path out() const { return root.path() / "out"; }

    explicit Environment(std::string display_name = Display::get().name())
        : display(std::move(display_name))
    {
        for (char const* dir : { "data", "config", "runtime", "cache", "home", "out" })
            std::filesystem::create_directories(root.path() / dir);
        std::filesystem::permissions(
            runtime(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }
    std::vector<std::string> variables() const
    {
        return {
            "DISPLAY=" + display,
            "HOME=" + (root.path() / "home").string(),
            "XDG_DATA_HOME=" + data().string(),
            "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
            "XDG_RUNTIME_DIR=" + runtime().string(),
            "XDG_CACHE_HOME=" + (root.path() / "cache").string(),
            "TARNU_SERVER_URL=" + server_url,
            // A common default locale that names no language; the web view must still get one.
            "LANG=C.UTF-8",
            "LC_ALL=",
            "LC_MESSAGES=",
            "LANGUAGE=",
        };
    }
};

// Takes a shot of the whole display into `png`; the number of distinct colours in it as text,
// empty when the shot failed.
inline std::string screenshot_colours(std::string const& display, std::filesystem::path const& png)
{
    std::string const take = "import -display " + display + " -window root " + png.string();
    if (std::system(take.c_str()) != 0)
        return "";
    std::string const count = "convert " + png.string() + " -format %k info:";
    FILE* pipe = popen(count.c_str(), "r");
    if (!pipe)
        return "";
    char buffer[64] = {};
    std::string result = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    pclose(pipe);
    return result;
}

// A blank or single-colour surface has a handful of colours; antialiased text and widgets hundreds.
inline constexpr int RENDERED_COLOURS = 100;

// Takes shots until one shows a rendered screen (a frame may reach the screen after the DOM is
// ready); the colour count of the last shot.
inline int screenshot_until_rendered(
    std::string const& display, std::filesystem::path const& png, std::chrono::seconds limit = std::chrono::seconds(30))
{
    int colours = 0;
    wait_until(
        [&] {
            std::string const counted = screenshot_colours(display, png);
            colours = counted.empty() ? 0 : std::atoi(counted.c_str());
            return colours > RENDERED_COLOURS;
        },
        limit);
    return colours;
}

// How many pixels of two same-size shots differ beyond a little colour noise; -1 when they
// cannot be compared.
inline long differing_pixels(std::filesystem::path const& a, std::filesystem::path const& b)
{
    std::string const command = "compare -metric AE -fuzz 5% " + a.string() + " " + b.string() + " null: 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[128] = {};
    std::string const answer = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    int const status = pclose(pipe);
    // compare ends with 0 (alike) or 1 (different); anything else is a failure to compare.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1 || answer.empty())
        return -1;
    char* end = nullptr;
    double const count = std::strtod(answer.c_str(), &end);
    return end == answer.c_str() ? -1 : static_cast<long>(count);
}

// The fake organization server on a free loopback port; its base URL from its first output line.
class FakeServer {
public:
    explicit FakeServer(Environment const& env)
        : m_process({ FAKE_SERVER, "--port", "0" }, env.variables(), env.out(), "server")
    {
    }

    [[nodiscard]] Result<std::string> url()
    {
        if (!m_process.started())
            return fail("tarnu-fake-server did not start");
        if (!wait_until([&] { return m_process.out().find('\n') != std::string::npos || !m_process.running(); }))
            return fail("tarnu-fake-server printed no address: " + m_process.err());
        std::string const out = m_process.out();
        std::string const first = out.substr(0, out.find('\n'));
        if (!first.starts_with("http://127.0.0.1:"))
            return fail("tarnu-fake-server printed no address: " + out + m_process.err());
        return first;
    }

private:
    Process m_process;
};

// WebKitWebDriver with one session over the real window; the session ends (closing the
// application) and the driver stops when the object goes away.
class WindowSession {
public:
    static constexpr char const* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

    explicit WindowSession(Environment const& env)
        : m_port(free_loopback_port())
        , m_driver({ WEB_DRIVER, "--host=127.0.0.1", "--port=" + std::to_string(m_port) }, env.variables(), env.out(),
              "webdriver")
        , m_http(std::make_unique<httplib::Client>("127.0.0.1", m_port))
    {
        m_http->set_read_timeout(120, 0);
    }
    ~WindowSession()
    {
        if (!m_session.empty())
            m_http->Delete(("/session/" + m_session).c_str());
    }
    WindowSession(WindowSession const&) = delete;
    WindowSession& operator=(WindowSession const&) = delete;

    // Starts the application under the driver and waits until the front end has rendered into
    // its root on our own page.
    [[nodiscard]] Result<void> open()
    {
        if (!m_driver.started())
            return fail("WebKitWebDriver did not start");
        if (!wait_until([&] {
                auto status = m_http->Get("/status");
                return (status && status->status == 200) || !m_driver.running();
            })
            || !m_driver.running())
            return fail("WebKitWebDriver is not answering: " + m_driver.err());

        nlohmann::json const capabilities = { { "capabilities",
            { { "alwaysMatch",
                { { "webkitgtk:browserOptions", { { "binary", AGENT }, { "args", { "--automation" } } } } } } } } };
        auto created = m_http->Post("/session", capabilities.dump(), "application/json");
        if (!created)
            return fail("WebDriver did not answer the new session");
        auto body = nlohmann::json::parse(created->body, nullptr, false);
        if (created->status != 200 || !body.is_object() || !body["value"]["sessionId"].is_string())
            return fail("no session: " + created->body);
        m_session = body["value"]["sessionId"].get<std::string>();

        bool const rendered = wait_until([&] {
            auto state = script("return [location.href, document.readyState, "
                                "(document.getElementById('root') || {children: []}).children.length];");
            return state.is_array() && state.size() == 3 && state[0] == "tarnu://localhost/index.html"
                && state[1] == "complete" && state[2].is_number() && state[2].get<int>() > 0;
        });
        if (!rendered)
            return fail("the page did not render: " + script("return [location.href, document.readyState];").dump());
        return {};
    }

    std::string const& id() const { return m_session; }
    httplib::Client& http() { return *m_http; }

    // A session command; its "value" (or the whole answer when it has none).
    nlohmann::json call(std::string const& path, nlohmann::json const& body)
    {
        auto response = m_http->Post(("/session/" + m_session + path).c_str(), body.dump(), "application/json");
        if (!response)
            return nlohmann::json { { "error", "no answer" } };
        auto parsed = nlohmann::json::parse(response->body, nullptr, false);
        return parsed.is_object() && parsed.contains("value") ? parsed["value"] : parsed;
    }
    nlohmann::json get(std::string const& path)
    {
        auto response = m_http->Get(("/session/" + m_session + path).c_str());
        if (!response)
            return nlohmann::json { { "error", "no answer" } };
        auto parsed = nlohmann::json::parse(response->body, nullptr, false);
        return parsed.is_object() && parsed.contains("value") ? parsed["value"] : parsed;
    }

    nlohmann::json script(std::string const& body)
    {
        return call("/execute/sync", { { "script", body }, { "args", nlohmann::json::array() } });
    }
    // `body` ends by calling done(value).
    nlohmann::json async_script(std::string const& body)
    {
        return call("/execute/async",
            { { "script", "const done = arguments[arguments.length - 1];\n" + body },
                { "args", nlohmann::json::array() } });
    }

    // Polls until the script returns true; false after `limit`.
    bool wait_for(std::string const& condition, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        return wait_until([&] { return script("return Boolean(" + condition + ");") == true; }, limit);
    }

    // The WebDriver reference of the element `css` selects, once it is there and enabled.
    [[nodiscard]] Result<std::string> element(
        std::string const& css, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        nlohmann::json found;
        wait_until(
            [&] {
                found = call("/element", { { "using", "css selector" }, { "value", css } });
                return found.is_object() && found.contains(ELEMENT_KEY);
            },
            limit);
        if (!found.is_object() || !found.contains(ELEMENT_KEY))
            return fail("no element " + css + ": " + found.dump());
        std::string const reference = found[ELEMENT_KEY].get<std::string>();
        if (!wait_until([&] { return get("/element/" + reference + "/enabled") == true; }, limit))
            return fail("element " + css + " stays disabled");
        return reference;
    }

    // Types `text` into the element as key presses.
    [[nodiscard]] Result<void> type(std::string const& element, std::string const& text)
    {
        auto answer = call("/element/" + element + "/value", { { "text", text } });
        if (!answer.is_null())
            return fail("typing was refused: " + answer.dump());
        return {};
    }

    [[nodiscard]] Result<void> click(std::string const& element)
    {
        auto answer = call("/element/" + element + "/click", nlohmann::json::object());
        if (!answer.is_null())
            return fail("the click was refused: " + answer.dump());
        return {};
    }

private:
    int m_port;
    Process m_driver;
    std::unique_ptr<httplib::Client> m_http;
    std::string m_session;
};

}
