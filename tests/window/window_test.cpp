// The real window: build/bin/tarnu-agent under an X display (Xvfb), driven through WebKit's own
// WebDriver (WebKitWebDriver launches the application with --automation and drives its web view).
// Every run gets fresh data, configuration and runtime directories.
#include "temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string const AGENT = std::string(TARNU_BIN_DIR) + "/tarnu-agent";

// A child process with its output in files; killed (SIGTERM, then SIGKILL) when dropped.
class Process {
public:
    Process(std::vector<std::string> argv, std::vector<std::string> const& extra_env, fs::path const& output_dir, std::string const& tag)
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
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);   // its own group: we end its children too
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&m_pid, argv_c[0], &actions, &attributes, argv_c.data(), env_c.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~Process() { stop(); }
    Process(Process const&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    bool running()
    {
        if (m_status)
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
    static std::string read(fs::path const& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    pid_t m_pid { -1 };
    std::optional<int> m_status;
    fs::path m_stdout, m_stderr;
};

int free_loopback_port()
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

// Waits for `ready` while the process lives; gives up after `limit` so a broken start fails the
// test instead of hanging it.
template<typename Ready>
bool wait_until(Ready ready, std::chrono::seconds limit = std::chrono::seconds(60))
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
        static Display display;
        return display;
    }
    std::string const& name() const { return m_name; }

private:
    Display()
    {
        if (char const* given = std::getenv("DISPLAY"); given && *given) {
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
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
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
    tarnu::test::TempDir root;
    std::string server_url { "http://127.0.0.1:9" };   // nothing listens there
    fs::path data() const { return root.path() / "data"; }
    fs::path runtime() const { return root.path() / "runtime"; }

    Environment()
    {
        for (char const* dir : { "data", "config", "runtime", "cache", "home", "out" })
            fs::create_directories(root.path() / dir);
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    }
    std::vector<std::string> variables() const
    {
        return {
            "DISPLAY=" + Display::get().name(),
            "HOME=" + (root.path() / "home").string(),
            "XDG_DATA_HOME=" + data().string(),
            "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
            "XDG_RUNTIME_DIR=" + runtime().string(),
            "XDG_CACHE_HOME=" + (root.path() / "cache").string(),
            "TARNU_SERVER_URL=" + server_url,
        };
    }
    fs::path out() const { return root.path() / "out"; }
};

std::string screenshot_colours(std::string const& display, fs::path const& png)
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

// One WebDriver session over the real window, shared by the tests of the suite.
class WindowTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(Display::get().name().empty()) << "no X display and Xvfb could not start";
        s_env = new Environment;
        s_server = new Process({ std::string(TARNU_BIN_DIR) + "/tarnu-fake-server", "--port", "0" }, s_env->variables(), s_env->out(), "server");
        ASSERT_TRUE(s_server->started());
        ASSERT_TRUE(wait_until([] { return s_server->out().find('\n') != std::string::npos || !s_server->running(); }));
        s_env->server_url = s_server->out().substr(0, s_server->out().find('\n'));
        ASSERT_TRUE(s_env->server_url.starts_with("http://127.0.0.1:")) << s_server->out() << s_server->err();
        int const port = free_loopback_port();
        s_driver = new Process({ "/usr/bin/WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port) },
            s_env->variables(), s_env->out(), "webdriver");
        ASSERT_TRUE(s_driver->started());
        s_http = new httplib::Client("127.0.0.1", port);
        s_http->set_read_timeout(120, 0);
        ASSERT_TRUE(wait_until([] {
            auto status = s_http->Get("/status");
            return status && status->status == 200;
        })) << s_driver->err();

        json capabilities = { { "capabilities", { { "alwaysMatch", {
            { "webkitgtk:browserOptions", { { "binary", AGENT }, { "args", { "--automation" } } } } } } } } };
        auto created = s_http->Post("/session", capabilities.dump(), "application/json");
        ASSERT_TRUE(created) << "WebDriver did not answer";
        auto body = json::parse(created->body, nullptr, false);
        ASSERT_EQ(created->status, 200) << created->body;
        s_session = body["value"]["sessionId"].get<std::string>();

        // The page is ours and the front end has rendered into its root.
        ASSERT_TRUE(wait_until([] {
            auto state = script("return [location.href, document.readyState, document.title, "
                                "(document.getElementById('root') || {children: []}).children.length];");
            return state.is_array() && state[0] == "tarnu://localhost/index.html" && state[1] == "complete" && state[3].get<int>() > 0;
        })) << script("return [location.href, document.readyState, document.title];").dump();
    }

    static void TearDownTestSuite()
    {
        if (s_http && !s_session.empty())
            s_http->Delete(("/session/" + s_session).c_str());
        delete s_http;
        s_http = nullptr;
        delete s_driver;   // ends WebKitWebDriver and the application it started
        s_driver = nullptr;
        delete s_server;
        s_server = nullptr;
        delete s_env;
        s_env = nullptr;
    }

    static json call(std::string const& path, json const& body)
    {
        auto response = s_http->Post(("/session/" + s_session + path).c_str(), body.dump(), "application/json");
        if (!response)
            return json { { "error", "no answer" } };
        auto parsed = json::parse(response->body, nullptr, false);
        return parsed.is_object() && parsed.contains("value") ? parsed["value"] : parsed;
    }
    static json script(std::string const& body) { return call("/execute/sync", { { "script", body }, { "args", json::array() } }); }
    // `body` ends by calling done(value).
    static json async_script(std::string const& body)
    {
        return call("/execute/async", { { "script", "const done = arguments[arguments.length - 1];\n" + body }, { "args", json::array() } });
    }
    static json invoke(std::string const& cmd, json const& args)
    {
        json const request = { { "cmd", cmd }, { "args", args } };
        return async_script("window.webkit.messageHandlers.tarnu.postMessage(" + request.dump() + ").then(done, e => done({rejected: String(e)}));");
    }

    static inline Environment* s_env = nullptr;
    static inline Process* s_driver = nullptr;
    static inline Process* s_server = nullptr;
    static inline httplib::Client* s_http = nullptr;
    static inline std::string s_session;
};

TEST_F(WindowTest, ThePageRendersInTheWindow)
{
    EXPECT_EQ(script("return document.title;"), "TARNU Agent");
    auto const png = s_env->out() / "window.png";
    // The first frame may not be on the screen yet when the DOM is ready: take shots until it is.
    int colours = 0;
    wait_until([&] {
        std::string const counted = screenshot_colours(Display::get().name(), png);
        colours = counted.empty() ? 0 : std::stoi(counted);
        return colours > 100;
    }, std::chrono::seconds(30));
    // A blank or single-colour surface has a handful of colours; antialiased text and widgets hundreds.
    EXPECT_GT(colours, 100) << "screenshot " << png;
    // The window is the configured size.
    auto size = s_http->Get(("/session/" + s_session + "/window/rect").c_str());
    ASSERT_TRUE(size);
    auto value = json::parse(size->body)["value"];
    EXPECT_EQ(value["width"], 1280);
    EXPECT_EQ(value["height"], 800);
}

TEST_F(WindowTest, CommandsRoundTripThroughTheCommandThread)
{
    EXPECT_EQ(invoke("no_such_command", json::object()), json({ { "err", "Command no_such_command not found" } }));
    EXPECT_EQ(invoke("automation_emit_event", { { "name", "unheard" } }), json({ { "ok", nullptr } }));
    auto refused = invoke("login", json::object());
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_TRUE(refused["err"].get<std::string>().starts_with("invalid args `email` for command `login`")) << refused.dump();
    // Several requests in flight at once each get their own reply.
    auto many = async_script(R"(
        const send = (i) => window.webkit.messageHandlers.tarnu.postMessage({cmd: 'nope_' + i, args: {}});
        Promise.all([0, 1, 2, 3, 4].map(send)).then(done);)");
    ASSERT_TRUE(many.is_array()) << many.dump();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(many[i]["err"], "Command nope_" + std::to_string(i) + " not found");
}

TEST_F(WindowTest, SigningInFromThePageReachesTheServerAndKeepsTheSession)
{
    auto wrong = invoke("login", { { "email", "demo@tarnu.example" }, { "password", "not the password" } });
    ASSERT_TRUE(wrong.contains("err")) << wrong.dump();
    auto signed_in = invoke("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    ASSERT_TRUE(signed_in.contains("ok") && signed_in["ok"].is_string()) << signed_in.dump();
    EXPECT_FALSE(signed_in["ok"].get<std::string>().empty());
    EXPECT_TRUE(fs::exists(s_env->data() / "com.tarnu.agent" / "settings.dat"));
}

TEST_F(WindowTest, OnlyTheGrantedFacilityOperationsRun)
{
    auto listened = invoke("plugin:event|listen", { { "event", "connector-sync" }, { "handler", 7 } });
    ASSERT_TRUE(listened.contains("ok") && listened["ok"].is_number_integer()) << listened.dump();
    EXPECT_EQ(invoke("plugin:event|unlisten", { { "event", "connector-sync" }, { "eventId", listened["ok"] } }), json({ { "ok", nullptr } }));

    for (char const* refused : { "plugin:window|set_title", "plugin:window|close", "plugin:app|exit", "plugin:event|emit",
             "plugin:store|get", "plugin:fs|read_file", "plugin:dialog|save" }) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(invoke(refused, { { "title", "changed" } }),
            json({ { "err", std::string(refused) + " not allowed on window \"main\": the operation is not granted to this window" } }));
    }
    // Nothing of the refused operations happened.
    EXPECT_EQ(script("return document.title;"), "TARNU Agent");
    auto handles = s_http->Get(("/session/" + s_session + "/window/handles").c_str());
    ASSERT_TRUE(handles);
    EXPECT_EQ(json::parse(handles->body)["value"].size(), 1u);
}

TEST_F(WindowTest, AnEventEmittedOffTheMainThreadReachesThePage)
{
    auto received = async_script(R"(
        const previous = window.__tarnuEvent;
        window.__tarnuEvent = (name, payload) => {
            if (name === 'test-event') { window.__tarnuEvent = previous; done({name, payload}); }
            else if (previous) previous(name, payload);
        };
        window.webkit.messageHandlers.tarnu.postMessage({cmd: 'automation_emit_event',
            args: {name: 'test-event', payload: {text: 'caf\u00e9 </script>', n: 3}}});)");
    EXPECT_EQ(received, json({ { "name", "test-event" }, { "payload", { { "n", 3 }, { "text", "caf\u00e9 </script>" } } } })) << received.dump();
}

TEST_F(WindowTest, ThePolicyBlocksInlineScriptsAndAllowsInlineStyles)
{
    auto outcome = async_script(R"(
        document.addEventListener('securitypolicyviolation', (e) => {
            if (e.violatedDirective.startsWith('script-src'))
                done({ran: window.__inlineRan === true, directive: e.violatedDirective, style: styled()});
        }, {once: true});
        const styled = () => getComputedStyle(probe).color;
        const probe = document.createElement('span');
        probe.setAttribute('style', 'color: rgb(1, 2, 3)');
        document.body.appendChild(probe);
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(s);)");
    EXPECT_EQ(outcome["ran"], false) << outcome.dump();
    EXPECT_TRUE(outcome["directive"].get<std::string>().starts_with("script-src")) << outcome.dump();
    EXPECT_EQ(outcome["style"], "rgb(1, 2, 3)");

    // The page's response carries the policy with the script bundle's hash; the style sheet's none.
    auto headers = async_script(R"(
        Promise.all([fetch('/'), fetch('/assets/index.css'), fetch('/no/such/page')]).then(async ([page, css, other]) => done({
            page: page.headers.get('content-security-policy'), pageType: page.headers.get('content-type'),
            css: css.headers.get('content-security-policy'), cssType: css.headers.get('content-type'),
            fallback: (await other.text()) === (await (await fetch('/index.html')).text())}));)");
    ASSERT_TRUE(headers["page"].is_string()) << headers.dump();
    std::string const policy = headers["page"];
    EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
    EXPECT_NE(policy.find("object-src 'none'"), std::string::npos) << policy;
    EXPECT_EQ(headers["pageType"], "text/html");
    EXPECT_TRUE(headers["css"].is_null());
    EXPECT_EQ(headers["cssType"], "text/css");
    EXPECT_EQ(headers["fallback"], true);
}

TEST_F(WindowTest, ASecondLaunchEndsQuietlyAndLeavesTheFirstUndisturbed)
{
    script("window.__marker = 'before the second launch';");
    Process second({ AGENT }, s_env->variables(), s_env->out(), "second");
    ASSERT_TRUE(second.started());
    int const status = second.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << second.err();
    EXPECT_EQ(second.err(), "");

    // Same page, not reloaded, still one window, still answering.
    EXPECT_EQ(script("return window.__marker;"), "before the second launch");
    auto handles = s_http->Get(("/session/" + s_session + "/window/handles").c_str());
    ASSERT_TRUE(handles);
    EXPECT_EQ(json::parse(handles->body)["value"].size(), 1u);
    EXPECT_EQ(invoke("no_such_command", json::object()), json({ { "err", "Command no_such_command not found" } }));
}

// Last of the suite: the dialog stays open (nothing here can click it away).
TEST_F(WindowTest, TheFileOpenDialogShowsWithoutHoldingThePage)
{
    script(R"(window.webkit.messageHandlers.tarnu.postMessage({cmd: 'plugin:dialog|open', args: {
        title: 'Choose a test package', multiple: false, directory: false,
        filters: [{name: 'Enrollment package', extensions: ['tarnu']}]}}).then(r => { window.__dialogReply = r; });
        return null;)");
    // ImageMagick finds a window by its title: the dialog is on the screen.
    auto const png = s_env->out() / "dialog.png";
    std::string const grab = "import -display " + Display::get().name() + " -window 'Choose a test package' " + png.string() + " 2>/dev/null";
    EXPECT_TRUE(wait_until([&] { return std::system(grab.c_str()) == 0; }, std::chrono::seconds(30)));
    // The page and the command channel go on while the dialog waits for the agent.
    EXPECT_EQ(invoke("no_such_command", json::object()), json({ { "err", "Command no_such_command not found" } }));
    EXPECT_TRUE(script("return window.__dialogReply === undefined;").get<bool>());
}

TEST(WindowStartup, APlainFileWhereTheDataDirectoryGoesEndsStartUpWithTheCause)
{
    ASSERT_FALSE(Display::get().name().empty());
    struct Case {
        char const* blocked;   // below the application data directory
        char const* os_text;
    };
    Case const cases[] = {
        { "data", "Not a directory" },
        { "data/files", "Not a directory" },
        { "data/files/debtors", "Not a directory" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.blocked);
        Environment env;
        fs::path const blocked = env.data() / "com.tarnu.agent" / c.blocked;
        fs::create_directories(blocked.parent_path());
        std::ofstream(blocked) << "in the way";
        Process agent({ AGENT }, env.variables(), env.out(), "agent");
        ASSERT_TRUE(agent.started());
        int const status = agent.wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 101);
        std::string const err = agent.err();
        EXPECT_NE(err.find("Failed to create the application data directories: Failed to create debtor files directory: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.os_text), std::string::npos) << err;
        EXPECT_TRUE(fs::is_regular_file(blocked));   // left as it was
        EXPECT_FALSE(fs::exists(env.data() / "com.tarnu.agent" / "data" / "tarnu-agent.db"));
    }
}

TEST(WindowStartup, AFirstStartCreatesTheDebtorFilesDirectoryAndNoDatabase)
{
    ASSERT_FALSE(Display::get().name().empty());
    Environment env;
    Process agent({ AGENT }, env.variables(), env.out(), "agent");
    ASSERT_TRUE(agent.started());
    fs::path const base = env.data() / "com.tarnu.agent";
    ASSERT_TRUE(wait_until([&] { return fs::is_directory(base / "data/files/debtors") || !agent.running(); })) << agent.err();
    ASSERT_TRUE(agent.running()) << agent.err();
    EXPECT_EQ(fs::status(base).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(base / "data" / "tarnu-agent.db"));
    EXPECT_TRUE(fs::exists(env.runtime() / "com.tarnu.agent.sock"));
    // Started the ordinary way (no automation), the window shows the page too.
    int colours = 0;
    auto const png = env.out() / "plain-start.png";
    wait_until([&] {
        std::string const counted = screenshot_colours(Display::get().name(), png);
        colours = counted.empty() ? 0 : std::stoi(counted);
        return colours > 100 || !agent.running();
    }, std::chrono::seconds(30));
    EXPECT_GT(colours, 100) << "screenshot " << png;
    agent.stop();
}

}
