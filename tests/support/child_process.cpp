/*
 * Starts executables with posix_spawn and talks to them over pipes. spawn_process() does the start
 * and hands back bare descriptors, which ChildProcess then owns: it buffers the output, cuts it
 * into lines, and stops and reaps the child in release(), shared by the destructor and move
 * assignment. Once a status is stored the child counts as reaped, and its process id is not
 * signalled or waited for again. The fake-server helpers at the end are built on this class.
 */
#include "child_process.h"

#include "base/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace tarnu::test {

namespace {

// Follows the shell's convention: exit code 3 gives 3, an end by SIGKILL (9) gives 137. A raw
// status that is neither gives -1.
int decode_status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

}

Result<SpawnedProcess> spawn_process(std::filesystem::path const& program, ChildOptions const& options)
{
    // Never let a child that went away kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    int out_pipe[2];
    // Close-on-exec keeps the pipe ends out of other children. One that inherited the write end
    // would hold the pipe open, and the reader would not see the end of output. The copies made by
    // dup2 below lose the flag, so the child keeps its standard streams.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return fail(fmt::format("pipe: {}", std::strerror(errno)));
    int in_pipe[2] = { -1, -1 };
    if (options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return fail(fmt::format("pipe: {}", std::strerror(errno)));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    if (options.pipe_stdin)
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_TRUNC empties a file left by an earlier child, so the text in it comes from this one
    // alone.
    if (options.stderr_file)
        posix_spawn_file_actions_addopen(
            &actions, STDERR_FILENO, options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // A map, so that a changed variable replaces the inherited one instead of standing beside it
    // in the environment.
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        // Split at the first '=', as a value may hold more: "A=b=c" is A with "b=c". An entry
        // without one is dropped.
        auto equals = text.find('=');
        if (equals != std::string_view::npos)
            environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (auto const& [name, value] : options.env) {
        if (value)
            environment[name] = *value;
        else
            environment.erase(name);
    }
    std::vector<std::string> env_texts;
    for (auto const& [name, value] : environment)
        env_texts.push_back(name + "=" + value);
    // The pointers are taken once env_texts is complete: a later push_back could move the strings
    // and leave them dangling. The arguments below follow the same order.
    std::vector<char*> env_pointers;
    for (auto& text : env_texts)
        env_pointers.push_back(text.data());
    env_pointers.push_back(nullptr);

    std::string program_text = program.string();
    std::vector<std::string> arg_texts { program_text };
    arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
    std::vector<char*> arg_pointers;
    for (auto& text : arg_texts)
        arg_pointers.push_back(text.data());
    arg_pointers.push_back(nullptr);

    pid_t pid = -1;
    int const rc = posix_spawn(&pid, program_text.c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
    // The child's ends are closed here whether or not it started. With the write end still open in
    // this process, read() would not report the end of output after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    if (options.pipe_stdin)
        ::close(in_pipe[0]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        if (options.pipe_stdin)
            ::close(in_pipe[1]);
        // posix_spawn returns its error number and need not set errno, hence strerror(rc).
        return fail(fmt::format("cannot start {}: {}", program_text, std::strerror(rc)));
    }
    return SpawnedProcess { pid, out_pipe[0], options.pipe_stdin ? in_pipe[1] : -1 };
}

Result<ChildProcess> ChildProcess::spawn(std::filesystem::path const& program, ChildOptions options)
{
    auto spawned = TRY(spawn_process(program, options));
    ChildProcess child;
    child.m_pid = spawned.pid;
    child.m_stdout = spawned.stdout_fd;
    child.m_stdin = spawned.stdin_fd;
    return child;
}

// The member defaults (-1, no status) come first, so the release() inside the assignment finds
// nothing to stop or close.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        release();
        // The source is left with -1 everywhere, so its destructor neither stops the child nor
        // closes the descriptors that now belong here.
        m_pid = std::exchange(other.m_pid, -1);
        m_stdout = std::exchange(other.m_stdout, -1);
        m_stdin = std::exchange(other.m_stdin, -1);
        m_pending = std::move(other.m_pending);
        m_scanned = std::exchange(other.m_scanned, 0);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Closes the input first, so a child that reads to its end can leave by itself. SIGTERM follows,
// then up to 100 waits of 20 ms, about 2 seconds, and then SIGKILL with a blocking wait, so no
// zombie remains.
void ChildProcess::release()
{
    close_stdin();
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGTERM);
        // Give it a moment to end on its own, then make sure.
        for (int i = 0; i < 100 && !m_status; ++i) {
            int raw = 0;
            if (::waitpid(m_pid, &raw, WNOHANG) == m_pid)
                m_status = decode_status(raw);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            int raw = 0;
            ::waitpid(m_pid, &raw, 0);
            m_status = decode_status(raw);
        }
    }
    if (m_stdout >= 0)
        ::close(m_stdout);
    m_stdout = -1;
    m_pid = -1;
}

Result<std::string> ChildProcess::read_line(std::chrono::milliseconds limit)
{
    std::string line;
    TRY(read_line(line, limit));
    return line;
}

Result<void> ChildProcess::read_line(std::string& line, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A reply line of megabytes arrives in many reads: each is searched once.
        if (auto newline = m_pending.find('\n', m_scanned); newline != std::string::npos) {
            if (newline + 1 == m_pending.size()) {
                // Nothing after the line: the buffers trade places instead of copying it.
                line.swap(m_pending);
                line.resize(newline);
                m_pending.clear();
            } else {
                line.assign(m_pending, 0, newline);
                m_pending.erase(0, newline + 1);
            }
            // What is left has not been searched: "ab\ncd" gives the line "ab" and leaves "cd", to
            // be scanned from its start.
            m_scanned = 0;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return {};
        }
        auto remaining
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Tested after the search, so a complete line already in the buffer is handed out even
        // when the limit is zero.
        if (remaining.count() <= 0)
            return fail("no complete line from the child in time");
        pollfd watch { m_stdout, POLLIN, 0 };
        int ready = ::poll(&watch, 1, static_cast<int>(remaining.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // On a timeout the loop goes round once more and the deadline test above returns the
        // error.
        if (ready <= 0)
            continue;
        // The search above found no line break in these bytes, so the next one starts behind them.
        m_scanned = m_pending.size();
        // Read straight into the pending text, a pipe's worth at a time.
        constexpr std::size_t CHUNK = 1 << 20;
        ssize_t n = 0;
        // Grows the string without first filling the new megabyte with zeros. The returned length
        // is what remains: a failed read (-1) counts as 0 and leaves the pending text as it was.
        m_pending.resize_and_overwrite(m_scanned + CHUNK, [&](char* data, std::size_t) {
            n = ::read(m_stdout, data + m_scanned, CHUNK);
            return m_scanned + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of output. A last line without its line break is not handed out; the call
        // fails instead.
        if (n <= 0)
            return fail("the child's output ended");
    }
}

Result<void> ChildProcess::write(std::string_view bytes)
{
    if (m_stdin < 0)
        return fail("the child's standard input is not a pipe");
    // SIGPIPE is ignored since spawn_process(), so writing to a child that has gone comes back as
    // an error here.
    if (auto error = write_all(m_stdin, bytes))
        return fail(fmt::format("write to child: {}", error.message()));
    return {};
}

void ChildProcess::close_stdin()
{
    if (m_stdin >= 0)
        ::close(m_stdin);
    // With -1 a second call does nothing, and a later write() fails with its own message instead
    // of using a reused descriptor number.
    m_stdin = -1;
}

void ChildProcess::signal(int number)
{
    // After the child is reaped the system may give its id to another process, so no signal is
    // sent once a status is known.
    if (m_pid > 0 && !m_status)
        ::kill(m_pid, number);
}

// Has no time limit, and a child blocked on a full output pipe does not end, so read large output
// first. The status is kept for repeated calls; an object without a child gives -1.
int ChildProcess::wait()
{
    if (!m_status && m_pid > 0) {
        int raw = 0;
        while (::waitpid(m_pid, &raw, 0) < 0 && errno == EINTR) { }
        m_status = decode_status(raw);
    }
    return m_status.value_or(-1);
}

std::filesystem::path built_executable(std::string_view name)
{
    // The environment variable goes before the directory compiled in; set but empty, it counts as
    // not set.
    char const* dir = std::getenv("TARNU_BIN_DIR");
    return std::filesystem::path(dir && *dir ? dir : TARNU_BIN_DIR) / std::string(name);
}

Result<FakeServerProcess> start_fake_server(std::vector<std::string> extra_args)
{
    ChildOptions options;
    options.args = { "--port", "0" };
    options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
    auto process = TRY(ChildProcess::spawn(built_executable("tarnu-fake-server"), std::move(options)));
    auto line = process.read_line();
    // On this return and the next, the destructor of `process` stops the server.
    if (!line)
        return fail("tarnu-fake-server did not print its URL: " + line.error());
    if (!line->starts_with("http://127.0.0.1:"))
        return fail("tarnu-fake-server printed an unexpected first line: " + *line);
    return FakeServerProcess { std::move(process), std::move(*line) };
}

Result<void> write_server_package(
    std::filesystem::path const& path, std::string const& passphrase, std::string const& organization)
{
    ChildOptions options;
    options.args = { "--write-package", path.string(), "--passphrase", passphrase, "--org", organization };
    auto writer = TRY(ChildProcess::spawn(built_executable("tarnu-fake-server"), std::move(options)));
    // Waits for the end of the writer, so the package is complete when this function returns
    // success.
    if (auto status = writer.wait(); status != 0)
        return fail(fmt::format("tarnu-fake-server --write-package ended with {}", status));
    return {};
}

}
