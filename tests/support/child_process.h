// child_process: a test helper that runs one of our executables as a real child process.
//
// Spawns with extra or removed environment variables, optionally with a pipe to its standard
// input, and reads its standard output line by line with a time limit (a guard against a hung
// child, not a speed check). Standard error is inherited so diagnostics reach the test log.
// The child is stopped (SIGTERM, then SIGKILL) and reaped when the object goes away.
// Thread safety: one thread uses an object at a time.
#pragma once

#include "base/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tarnu::test {

struct ChildOptions {
    std::vector<std::string> args;                                        // after argv[0]
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // nullopt: unset
    bool pipe_stdin { false };                                            // else /dev/null
    std::optional<std::filesystem::path> stderr_file;                     // else inherited
};

// A started child: its process id and the test's ends of its pipes (stdin_fd -1 without
// ChildOptions::pipe_stdin). The caller closes them and reaps the child.
struct SpawnedProcess {
    pid_t pid { -1 };
    int stdout_fd { -1 };
    int stdin_fd { -1 };
};

// Starts `program` with the test's environment changed by ChildOptions::env: the one way the
// test support starts a process (ChildProcess and HeadlessClient build on it).
[[nodiscard]] Result<SpawnedProcess> spawn_process(std::filesystem::path const& program, ChildOptions const& options);

class ChildProcess {
public:
    [[nodiscard]] static Result<ChildProcess> spawn(std::filesystem::path const& program, ChildOptions options = {});

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(ChildProcess const&) = delete;
    ~ChildProcess();

    // The next line of standard output without its line break. Fails on end of output or when
    // nothing complete arrives within `limit`.
    [[nodiscard]] Result<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The same into `line`, whose buffer is reused: a reader of many long lines then writes
    // into memory it already has, not into fresh pages for each line.
    [[nodiscard]] Result<void> read_line(std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Writes to the child's standard input (ChildOptions::pipe_stdin).
    [[nodiscard]] Result<void> write(std::string_view bytes);
    void close_stdin();

    // Sends a signal; then wait() gives the status.
    void signal(int number);
    // Waits for the child to end: its exit code, or 128 + the signal that ended it.
    int wait();

    pid_t pid() const { return m_pid; }

private:
    ChildProcess() = default;
    void release();

    pid_t m_pid { -1 };
    int m_stdout { -1 };
    int m_stdin { -1 };
    std::string m_pending;        // bytes read past the last line handed out
    std::size_t m_scanned { 0 };  // leading bytes of m_pending known to hold no line break
    std::optional<int> m_status;
};

// <TARNU_BIN_DIR>/<name>: where the build puts our executables.
std::filesystem::path built_executable(std::string_view name);

// A running tarnu-fake-server on a free loopback port; stopped with the object.
struct FakeServerProcess {
    ChildProcess process;
    std::string url;  // its base URL, e.g. "http://127.0.0.1:40123"
};

// Starts tarnu-fake-server --port 0 (plus `extra_args`) and reads its base URL from the first line.
[[nodiscard]] Result<FakeServerProcess> start_fake_server(std::vector<std::string> extra_args = {});

// Writes an enrollment package with the fake server's administrator side (--write-package), as an
// agent would receive it.
[[nodiscard]] Result<void> write_server_package(
    std::filesystem::path const& path, std::string const& passphrase, std::string const& organization = "org-demo");

}
