/*
 * Runs the host as a child process and matches its output lines to the requests a test sends. The
 * test thread writes JSON lines to the host's stdin, while the reader thread splits stdout into
 * lines and files them as replies or events. Both sides share those collections under m_mutex, and
 * m_changed wakes the waiting calls after each line and when the output ends. Process state, such
 * as the pid, stdin and exit status, belongs to the test thread and is not locked. start must
 * succeed before any other call, and the destructor ends the host and joins the reader.
 */
#include "headless_client.h"

#include "base/files.h"
#include "child_process.h"
#include "database/open.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnu::test {

namespace {

// The JSON text keeps ids of different types apart: the number 7 gives 7, the string "7" gives "7"
// with its quotes.
std::string id_key(nlohmann::json const& id) { return id.dump(); }

// The host's environment: the test's, with its own homes and only the options' server and hooks.
std::vector<std::pair<std::string, std::optional<std::string>>> child_environment(
    HeadlessOptions const& options, std::filesystem::path const& data_home, std::filesystem::path const& config_home)
{
    // An entry without a value means the variable is to be unset, so settings of the test's own
    // environment do not reach the host. Options add a second entry for the same name further
    // down, so the order of this list matters.
    std::vector<std::pair<std::string, std::optional<std::string>>> out {
        { "XDG_DATA_HOME", data_home.string() },
        { "XDG_CONFIG_HOME", config_home.string() },
        { "TARNU_SERVER_URL", std::nullopt },
        { "TARNU_TEST_HOOKS", std::nullopt },
        { "TARNU_TEST_DIALOG_PATH", std::nullopt },
    };
    if (!options.server_url.empty())
        out.emplace_back("TARNU_SERVER_URL", options.server_url);
    if (options.test_hooks)
        out.emplace_back("TARNU_TEST_HOOKS", "1");
    if (options.dialog_path)
        out.emplace_back("TARNU_TEST_DIALOG_PATH", *options.dialog_path);
    for (auto const& entry : options.extra_env) {
        // Splits at the first '=' only: "A=b=c" gives the name A and the value "b=c". An entry
        // without '=' becomes a name with an empty value.
        auto equals = entry.find('=');
        out.emplace_back(entry.substr(0, equals), equals == std::string::npos ? "" : entry.substr(equals + 1));
    }
    return out;
}

}

Result<std::unique_ptr<HeadlessClient>> HeadlessClient::start(HeadlessOptions options)
{
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<HeadlessClient> client(new HeadlessClient());
    std::filesystem::path config_home;
    if (options.data_home) {
        client->m_data_home = *options.data_home;
    } else {
        // The client owns this temporary directory, so it lasts as long as the client does. A
        // directory given by the test is only referred to by path and can be used again by a later
        // host.
        client->m_own_data_home.emplace();
        client->m_data_home = client->m_own_data_home->path();
    }
    if (options.config_home) {
        config_home = *options.config_home;
    } else {
        client->m_own_config_home.emplace();
        config_home = client->m_own_config_home->path();
    }

    ChildOptions child;
    child.args = options.arguments;
    child.env = child_environment(options, client->m_data_home, config_home);
    child.pipe_stdin = true;
    child.stderr_file = options.stderr_file;
    auto spawned = TRY(spawn_process(built_executable("tarnu-headless"), child));
    client->m_pid = spawned.pid;
    client->m_stdin = spawned.stdin_fd;
    client->m_stdout = spawned.stdout_fd;
    // Started last, since the reader uses m_stdout at once. The raw pointer stays valid when the
    // unique_ptr is moved to the caller, and the destructor joins the thread before the object
    // goes.
    client->m_reader = std::thread([raw = client.get()] { raw->read_output(); });
    return client;
}

// The order matters: closing stdin tells the host that no more requests come, and the process is
// reaped before the reader is joined, since the reader runs until stdout ends. m_stdout is closed
// last because the reader still reads from it until then.
HeadlessClient::~HeadlessClient()
{
    close_stdin();
    if (m_pid > 0 && !m_exit_status) {
        kill(m_pid, SIGTERM);
        int status = 0;
        // Ten seconds to finish what is queued, then no more waiting.
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exit_status = status;
                break;
            }
            usleep(10'000);
        }
        if (!m_exit_status) {
            // SIGKILL cannot be caught or ignored, so the wait that follows may block without a
            // limit of its own.
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
    if (m_reader.joinable())
        m_reader.join();
    if (m_stdout >= 0)
        close(m_stdout);
}

void HeadlessClient::read_output()
{
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t count = read(m_stdout, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        // One read may bring part of a line or several lines, so bytes collect here until a line
        // break arrives. With {"a":1}, a line break and {"b" pending, the first line is handled,
        // start becomes 8 and {"b" stays for the next read.
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            std::string line = pending.substr(start, end - start);
            start = end + 1;
            // With exceptions off, text that is not JSON gives a discarded value. It fails the
            // is_object checks below, so such a line is kept in m_lines only.
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
            if (parsed.is_object() && parsed.contains("id") && (parsed.contains("ok") || parsed.contains("err"))) {
                HeadlessReply reply;
                reply.line = line;
                // A long list that failed after its first pieces went out carries both: "err" wins.
                reply.ok = !parsed.contains("err");
                if (reply.ok)
                    reply.value = parsed["ok"];
                else
                    reply.error = parsed["err"].is_string() ? parsed["err"].get<std::string>() : parsed["err"].dump();
                // A second reply with the same id replaces the first here, while m_reply_order
                // keeps an entry for both.
                m_replies[id_key(parsed["id"])] = std::move(reply);
                m_reply_order.push_back(parsed["id"]);
            } else if (parsed.is_object() && parsed.contains("event") && parsed["event"].is_string()) {
                // An event without a payload is stored with a JSON null, so wait_event still finds
                // it.
                m_events.emplace_back(parsed["event"].get<std::string>(), parsed.value("payload", nlohmann::json()));
            }
            m_changed.notify_all();
        }
        pending.erase(0, start);
    }
    std::lock_guard lock(m_mutex);
    // The waiting calls test this flag too, so they give up as soon as the host closes its output
    // instead of using their whole time limit.
    m_output_closed = true;
    m_changed.notify_all();
}

std::int64_t HeadlessClient::send(std::string const& command, nlohmann::json args)
{
    // Ids start at 1 and rise by one per request. Lines sent through send_line do not advance the
    // counter, so a raw request that picks its own id can clash with a later one.
    auto id = m_next_id++;
    nlohmann::json request = { { "id", id }, { "cmd", command }, { "args", std::move(args) } };
    send_line(request.dump());
    return id;
}

void HeadlessClient::send_line(std::string const& line)
{
    // A host that already exited shows in its replies, not here.
    if (m_stdin >= 0)
        (void)write_all(m_stdin, line + "\n");
}

// The reply stays in the map, so replies can be awaited in any order and more than once. One that
// arrived before the host ended is still returned.
Result<HeadlessReply> HeadlessClient::wait_reply(std::int64_t id, std::chrono::milliseconds wait)
{
    auto key = id_key(nlohmann::json(id));
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, wait, [&] { return m_replies.contains(key) || m_output_closed; });
    auto found = m_replies.find(key);
    if (found == m_replies.end())
        return fail(fmt::format("no reply with id {} ({})", id, m_output_closed ? "the host ended" : "timed out"));
    return found->second;
}

Result<HeadlessReply> HeadlessClient::call(std::string const& command, nlohmann::json args)
{
    return wait_reply(send(command, std::move(args)));
}

Result<nlohmann::json> HeadlessClient::wait_event(std::string const& name, std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_mutex);
    // Must run with m_mutex held. It returns a copy of the oldest matching payload and removes
    // nothing, so waiting twice for one name gives the same event again.
    auto find = [&]() -> std::optional<nlohmann::json> {
        for (auto const& [event, payload] : m_events) {
            if (event == name)
                return payload;
        }
        return std::nullopt;
    };
    m_changed.wait_for(lock, wait, [&] { return find().has_value() || m_output_closed; });
    if (auto payload = find())
        return *payload;
    return fail(fmt::format("no event {}", name));
}

std::vector<nlohmann::json> HeadlessClient::reply_order()
{
    // Returns a copy made under the lock, because the reader may still be adding entries while the
    // test looks at it.
    std::lock_guard lock(m_mutex);
    return m_reply_order;
}

std::vector<std::string> HeadlessClient::lines()
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

Result<std::string> HeadlessClient::first_line(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, wait, [&] { return !m_lines.empty() || m_output_closed; });
    if (m_lines.empty())
        return fail(std::string("the host printed no line"));
    return m_lines.front();
}

void HeadlessClient::close_stdin()
{
    if (m_stdin >= 0) {
        close(m_stdin);
        // Marks the descriptor as closed, so a later call, such as the destructor's after finish,
        // does not close a number that now belongs to something else. send_line drops its line
        // from then on.
        m_stdin = -1;
    }
}

Result<int> HeadlessClient::finish(std::chrono::milliseconds wait)
{
    close_stdin();
    return wait_exit(wait);
}

// An exit code is returned as it is, and a host ended by a signal gives -1. On a timeout the host
// keeps running and no status is stored, so the call can be repeated.
Result<int> HeadlessClient::wait_exit(std::chrono::milliseconds wait)
{
    // A process can be reaped only once, so the stored status answers later calls and tells the
    // destructor that nothing is left to end.
    if (m_exit_status)
        return WIFEXITED(*m_exit_status) ? WEXITSTATUS(*m_exit_status) : -1;
    auto deadline = std::chrono::steady_clock::now() + wait;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exit_status = status;
            // Once the reader is joined, everything it collected is complete, so lines() and
            // reply_order() no longer change after a successful wait.
            if (m_reader.joinable())
                m_reader.join();
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10'000);
    }
    return fail(std::string("the host did not end"));
}

HeadlessReply expect_reply(HeadlessClient& client, std::string const& command, nlohmann::json args)
{
    auto reply = client.call(command, std::move(args));
    EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
    // EXPECT_TRUE does not stop the test, so a value must be returned even without a reply. The
    // empty one has ok false, which makes expect_ok report a second failure.
    return reply ? *reply : HeadlessReply {};
}

nlohmann::json expect_ok(HeadlessClient& client, std::string const& command, nlohmann::json args)
{
    auto reply = expect_reply(client, command, std::move(args));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.error;
    return reply.value;
}

Result<Connection> open_host_database(HeadlessClient& client, std::string const& password)
{
    // The salt comes from the host as a JSON array of bytes. The same password and salt must give
    // the host's own key, and the paths must name the host's data directory, for init_db to open
    // the same database.
    auto salt = TRY(client.call("get_salt"));
    if (!salt.ok)
        return fail("get_salt: " + salt.error);
    auto key = TRY(derive_db_key(password, salt.value.get<std::vector<std::uint8_t>>()));
    StoragePaths paths;
    paths.base_dir = client.app_data_dir();
    return init_db(paths, key);
}

}
