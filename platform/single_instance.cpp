/*
 * Lets one process own a Unix socket whose name derives from the data directory, and lets later
 * launches pass it their arguments and working directory. A launch first tries to connect; if that
 * reaches a listener it sends one line of JSON and waits for a short answer, otherwise it binds
 * the socket itself. The owner then starts a thread that accepts one client at a time and hands
 * each request to a callback, until the destructor wakes it through a pipe. Separately, a flock on
 * the data directory keeps other processes out, and holders within the process share it through a
 * registry.
 */
#include "single_instance.h"

#include "app_paths.h"

#include "base/files.h"
#include "base/hex.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sodium.h>
#include <span>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnu {

namespace {

// Applies to each wait for data on both sides. Clients are served one after another, so one that
// sends nothing holds up the next for 5 seconds.
constexpr int HANDOVER_TIMEOUT_MS = 5000;
// Checked before each recv, so the text can exceed 1048576 bytes by up to 4095.
constexpr std::size_t MAX_MESSAGE = 1 << 20;

std::string os_error(int code) { return std::strerror(code); }

// The limit named is one less than sun_path, whose last byte is kept for the terminating NUL.
std::string too_long_text(std::filesystem::path const& path)
{
    return fmt::format("single-instance socket path is too long for a socket address ({} bytes, at most {}): {}",
        path.string().size(), sizeof(sockaddr_un::sun_path) - 1, path.string());
}

bool fill_address(std::filesystem::path const& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string const text = path.string();
    // With the 108-byte sun_path of Linux, 107 bytes fit and 108 are refused; cutting the path
    // short would address a different socket.
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// The kernel records these credentials, so the peer cannot choose them. Both ends ask: the launch
// before it sends anything, the owner before it reads. A failed query counts as another user.
bool peer_is_same_user(int fd)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

// Reads until a newline or the end of the stream, waiting at most `timeout_ms` for each piece.
std::string read_line(int fd, int timeout_ms)
{
    std::string data;
    char buffer[4096];
    while (data.size() < MAX_MESSAGE && data.find('\n') == std::string::npos) {
        pollfd entry { fd, POLLIN, 0 };
        int const ready = poll(&entry, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t const got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    // Anything after the first newline is dropped. When a timeout, error or end of stream came
    // first, the partial text is returned as it is.
    if (auto newline = data.find('\n'); newline != std::string::npos)
        data.resize(newline);
    return data;
}

// NobodyListening lets claim() go on to take the socket, while Failed makes it give up with the
// error text, which is set for that outcome alone.
enum class Handover { Delivered, NobodyListening, Failed };

Handover hand_over(std::filesystem::path const& path, LaunchRequest const& launch, std::string& error)
{
    sockaddr_un address;
    if (!fill_address(path, address)) {
        error = too_long_text(path);
        return Handover::Failed;
    }
    int const fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = fmt::format("cannot create the single-instance socket: {}", os_error(errno));
        return Handover::Failed;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Kept before close(), which may overwrite errno.
        int const code = errno;
        close(fd);
        // ENOENT means there is no socket file; ECONNREFUSED means the file exists but no process
        // listens on it.
        if (code == ENOENT || code == ECONNREFUSED)
            return Handover::NobodyListening;
        error = fmt::format("cannot reach the running instance at {}: {}", path.string(), os_error(code));
        return Handover::Failed;
    }
    if (!peer_is_same_user(fd)) {
        close(fd);
        error = fmt::format("the single-instance socket {} belongs to another user", path.string());
        return Handover::Failed;
    }
    nlohmann::json message { { "args", launch.args }, { "cwd", launch.cwd } };
    // Compact output escapes line breaks inside strings, so the added newline is the one that ends
    // the message. The replace handler matters because arguments may hold bytes that are not
    // UTF-8, on which dump() would otherwise throw.
    auto const text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    (void)write_all(fd, text, WriteTarget::Socket);
    // Wait for the acknowledgement so the running instance has the launch before we end.
    (void)read_line(fd, HANDOVER_TIMEOUT_MS);
    close(fd);
    return Handover::Delivered;
}

}

DataDirectoryLock::~DataDirectoryLock()
{
    close(m_fd);  // releases the flock
}

Result<std::shared_ptr<DataDirectoryLock>> lock_data_directory(std::filesystem::path const& directory)
{
    // A flock belongs to the open file description, so a second open of the directory in this
    // process would conflict with the first. Callers therefore share one lock object; the weak
    // pointers let it go with its last holder.
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<DataDirectoryLock>> registry;

    std::error_code ignored;
    auto const canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(directory), ignored);
    // Different spellings of one directory must give one key; the path as given serves when it
    // cannot be resolved.
    auto const key = (canonical.empty() ? directory : canonical).string();
    // Held until the new lock is registered, or two threads could both miss the entry and one
    // would be refused by the other's flock.
    std::lock_guard lock(registry_mutex);
    if (auto held = registry[key].lock())
        return held;
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor, and with it the
    // lock.
    int const fd = ::open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(fmt::format("Failed to lock the data directory {}: {}", key, os_error(errno)));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int const code = errno;
        close(fd);
        if (code == EWOULDBLOCK)
            return fail(fmt::format("{}{}", DATA_DIRECTORY_IN_USE, key));
        return fail(fmt::format("Failed to lock the data directory {}: {}", key, os_error(code)));
    }
    std::shared_ptr<DataDirectoryLock> taken(new DataDirectoryLock(fd, key));
    registry[key] = taken;
    return taken;
}

std::filesystem::path single_instance_socket_path(std::filesystem::path const& data_directory)
{
    std::error_code ignored;
    auto const canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(data_directory), ignored);
    // Every launch must arrive at the same text here, since the socket's name is hashed from it.
    auto const directory = canonical.empty() ? data_directory : canonical;
    // Never the shared temporary directory: any other user could hold a predictable name there.
    auto const runtime = runtime_dir();
    if (!runtime)
        return directory / fmt::format("{}.sock", APP_IDENTIFIER);
    std::string const key = directory.string();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(key.data()), key.size());
    // Eight digest bytes keep the name equally short however deep the data directory lies, which
    // matters for the socket address limit, and give different directories different sockets.
    return *runtime / fmt::format("{}-{}.sock", APP_IDENTIFIER, encode_hex(std::span(digest).first(8)));
}

// Never claims the socket; false covers both no listener and a failure, whose text is dropped.
bool SingleInstance::notify(std::filesystem::path const& socket_path, LaunchRequest const& launch)
{
    std::string error;
    return hand_over(socket_path, launch, error) == Handover::Delivered;
}

SingleInstance::SingleInstance(int listen_fd, std::filesystem::path path)
    : m_listen_fd(listen_fd)
    , m_path(std::move(path))
{
    if (pipe2(m_wake_pipe, O_CLOEXEC) != 0)
        m_wake_pipe[0] = m_wake_pipe[1] = -1;
}

SingleInstance::~SingleInstance()
{
    if (m_thread.joinable()) {
        if (m_wake_pipe[1] >= 0)
            (void)!write(m_wake_pipe[1], "x", 1);
        // The thread polls the descriptors closed below, so it must have ended first.
        m_thread.join();
    }
    close(m_listen_fd);
    for (int fd : m_wake_pipe) {
        if (fd >= 0)
            close(fd);
    }
    unlink(m_path.c_str());
}

// A null pointer is a success: the running instance was handed the launch. A non-null one makes
// the caller the owner, who must call listen() to serve later launches.
Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(
    std::filesystem::path const& socket_path, LaunchRequest const& launch)
{
    sockaddr_un address;
    if (!fill_address(socket_path, address))
        return fail(too_long_text(socket_path));

    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string error;
        switch (hand_over(socket_path, launch, error)) {
        case Handover::Delivered:
            return std::unique_ptr<SingleInstance>();
        case Handover::Failed:
            return fail(error);
        case Handover::NobodyListening:
            break;
        }
        // A socket file that nobody listens on is left over from an instance that ended abnormally.
        struct stat status { };
        // lstat judges a symbolic link itself, not its target, so a link is refused like a regular
        // file. A socket of this user is removed, because bind() fails on a path that exists even
        // with no listener.
        if (lstat(socket_path.c_str(), &status) == 0) {
            if (!S_ISSOCK(status.st_mode) || status.st_uid != getuid())
                return fail(
                    fmt::format("cannot take the single-instance socket {}: the path is in use by something else",
                        socket_path.string()));
            unlink(socket_path.c_str());
        }
        int const fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail(fmt::format("cannot create the single-instance socket: {}", os_error(errno)));
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            int const code = errno;
            close(fd);
            if (code == EADDRINUSE)
                continue;  // another launch got there first: hand over to it
            return fail(
                fmt::format("cannot create the single-instance socket {}: {}", socket_path.string(), os_error(code)));
        }
        // Comes before listen(), as connections are refused until then and none arrives under the
        // wider mode.
        chmod(socket_path.c_str(), 0600);
        // From here up to 16 or so launches can queue before the accept thread runs.
        if (::listen(fd, 16) != 0) {
            int const code = errno;
            close(fd);
            unlink(socket_path.c_str());
            return fail(fmt::format(
                "cannot listen on the single-instance socket {}: {}", socket_path.string(), os_error(code)));
        }
        return std::unique_ptr<SingleInstance>(new SingleInstance(fd, socket_path));
    }
    return fail(
        fmt::format("cannot claim the single-instance socket {}: it keeps changing hands", socket_path.string()));
}

// Call at most once: assigning over a running std::thread terminates the process. The callback is
// stored before the thread starts because it is read without a lock. It runs on that thread, and
// no further client is accepted until it returns.
void SingleInstance::listen(std::function<void(LaunchRequest)> on_second_launch)
{
    m_on_second_launch = std::move(on_second_launch);
    m_thread = std::thread([this] { accept_loop(); });
}

void SingleInstance::accept_loop()
{
    while (true) {
        pollfd entries[2] = { { m_listen_fd, POLLIN, 0 }, { m_wake_pipe[0], POLLIN, 0 } };
        int const ready = poll(entries, m_wake_pipe[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // Tested before the listening socket, so shutdown wins over a waiting client.
        if (ready < 0 || (entries[1].revents & POLLIN))
            return;
        if (!(entries[0].revents & POLLIN))
            continue;
        int const client = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        if (!peer_is_same_user(client)) {
            close(client);
            continue;
        }
        std::string const line = read_line(client, HANDOVER_TIMEOUT_MS);
        (void)write_all(client, "ok\n", WriteTarget::Socket);
        // The client has its answer before parsing and the callback, so a slow callback does not
        // delay its exit.
        close(client);

        LaunchRequest launch;
        // With exceptions off, malformed text gives a discarded value that is not an object, and
        // the callback still runs with a default request. Entries of the wrong type are skipped:
        // {"args":["a",5]} yields the single argument "a".
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (message.is_object()) {
            if (message.contains("args") && message["args"].is_array()) {
                for (auto const& arg : message["args"]) {
                    if (arg.is_string())
                        launch.args.push_back(arg.get<std::string>());
                }
            }
            if (message.contains("cwd") && message["cwd"].is_string())
                launch.cwd = message["cwd"].get<std::string>();
        }
        if (m_on_second_launch)
            m_on_second_launch(std::move(launch));
    }
}

}
