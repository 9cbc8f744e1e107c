// headless_client: drives a real tarnu-headless process from a test over JSON lines.
//
// start() spawns the host with its own environment: XDG_DATA_HOME and XDG_CONFIG_HOME (fresh
// temporary directories unless given), TARNU_SERVER_URL (unset when empty), TARNU_TEST_HOOKS=1
// unless switched off, and TARNU_TEST_DIALOG_PATH when given. A reader thread collects every
// stdout line: replies by id (in arrival order), events, and other lines. The process is ended
// (SIGTERM, then waited for) when the client goes away.
// Thread safety: one test thread drives a client; the reader thread is internal.
#pragma once

#include "base/result.h"
#include "database/sqlite.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnu::test {

inline constexpr std::chrono::seconds HEADLESS_WAIT { 60 };  // a hang guard, not a timing check

struct HeadlessOptions {
    std::optional<std::filesystem::path> data_home;    // XDG_DATA_HOME; a temporary one if unset
    std::optional<std::filesystem::path> config_home;  // XDG_CONFIG_HOME; a temporary one if unset
    std::string server_url;                            // TARNU_SERVER_URL; unset when empty
    bool test_hooks { true };                          // TARNU_TEST_HOOKS=1
    std::optional<std::string> dialog_path;            // TARNU_TEST_DIALOG_PATH
    std::vector<std::string> arguments;                // e.g. {"--http", "0"}
    std::optional<std::filesystem::path> stderr_file;  // the host's stderr goes there; else inherited
    std::vector<std::string> extra_env;                // "NAME=VALUE" entries added last (LD_PRELOAD, say)
};

// One reply line: {"id":N,"ok":VALUE} or {"id":N,"err":TEXT} (after a partial "ok" when a long
// list failed while it went out).
struct HeadlessReply {
    bool ok { false };
    nlohmann::json value;  // the success value (ok)
    std::string error;     // the error text (!ok)
    std::string line;      // the reply line as received
};

class HeadlessClient {
public:
    [[nodiscard]] static Result<std::unique_ptr<HeadlessClient>> start(HeadlessOptions = {});
    ~HeadlessClient();
    HeadlessClient(HeadlessClient const&) = delete;

    // Sends a request with the next id and returns that id.
    std::int64_t send(std::string const& command, nlohmann::json args = nlohmann::json::object());
    // Sends a raw line as it is (a line break is added).
    void send_line(std::string const& line);

    // The reply with this id; fails when none came within `wait` or the process ended first.
    [[nodiscard]] Result<HeadlessReply> wait_reply(std::int64_t id, std::chrono::milliseconds wait = HEADLESS_WAIT);
    // send + wait_reply.
    [[nodiscard]] Result<HeadlessReply> call(
        std::string const& command, nlohmann::json args = nlohmann::json::object());

    // Waits until an event of that name has come (counting those already received).
    [[nodiscard]] Result<nlohmann::json> wait_event(
        std::string const& name, std::chrono::milliseconds wait = HEADLESS_WAIT);
    // Ids of the replies in the order they arrived.
    std::vector<nlohmann::json> reply_order();
    // Every stdout line so far, in order.
    std::vector<std::string> lines();
    // The first stdout line (the URL in --http mode).
    [[nodiscard]] Result<std::string> first_line(std::chrono::milliseconds wait = HEADLESS_WAIT);

    // Closes the host's stdin and waits for its exit status.
    [[nodiscard]] Result<int> finish(std::chrono::milliseconds wait = HEADLESS_WAIT);
    // Waits for the exit status without touching stdin (after a signal, say).
    [[nodiscard]] Result<int> wait_exit(std::chrono::milliseconds wait = HEADLESS_WAIT);

    std::filesystem::path const& data_home() const { return m_data_home; }
    std::filesystem::path app_data_dir() const { return m_data_home / "com.tarnu.agent"; }
    int pid() const { return m_pid; }

private:
    HeadlessClient() = default;
    void read_output();
    void close_stdin();

    std::optional<TempDir> m_own_data_home;
    std::optional<TempDir> m_own_config_home;
    std::filesystem::path m_data_home;
    int m_pid { -1 };
    int m_stdin { -1 };
    int m_stdout { -1 };
    std::int64_t m_next_id { 1 };
    std::thread m_reader;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, HeadlessReply> m_replies;  // keyed by the id's JSON text
    std::vector<nlohmann::json> m_reply_order;
    std::vector<std::pair<std::string, nlohmann::json>> m_events;
    std::vector<std::string> m_lines;
    bool m_output_closed { false };
    std::optional<int> m_exit_status;
};

// call, with a failed exchange (no reply in time, the host gone) reported as a test failure and
// an empty reply in its place.
HeadlessReply expect_reply(HeadlessClient&, std::string const& command, nlohmann::json args = nlohmann::json::object());
// The host's database opened beside the running host, with the key it derives from `password`
// and its salt (asked with get_salt).
[[nodiscard]] Result<Connection> open_host_database(HeadlessClient&, std::string const& password);

// expect_reply, with an error reply reported as a failure too; the success value.
nlohmann::json expect_ok(HeadlessClient&, std::string const& command, nlohmann::json args = nlohmann::json::object());

}
