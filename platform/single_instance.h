// single_instance: keeps one running instance per data directory, and one process on it.
//
// lock_data_directory takes an exclusive lock (flock) on the data directory that every host
// holds for its whole life, so two processes never share the settings and the database.
// The window's instance listens on a Unix-domain socket keyed by the identifier and the data
// directory (single_instance_socket_path below), so two data directories run side by side;
// a later launch connects, hands over its arguments and working directory as one JSON line and
// is told to end. Peers of another user are ignored on both sides (SO_PEERCRED).
// Threads: claim() on any thread; the listener thread calls `on_second_launch` for each launch it
// receives (the caller posts it to its own loop if needed). The destructor stops the listener
// and removes the socket.
#pragma once

#include "base/result.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnu {

// The start of the error text when another process holds the data directory's lock.
inline constexpr std::string_view DATA_DIRECTORY_IN_USE = "Another process is using the data directory ";

// The exclusive lock of one data directory; released when the last holder in this process
// drops it (or the process ends).
class DataDirectoryLock {
public:
    ~DataDirectoryLock();
    DataDirectoryLock(DataDirectoryLock const&) = delete;
    DataDirectoryLock& operator=(DataDirectoryLock const&) = delete;
    std::filesystem::path const& directory() const { return m_directory; }

private:
    friend Result<std::shared_ptr<DataDirectoryLock>> lock_data_directory(std::filesystem::path const&);
    DataDirectoryLock(int fd, std::filesystem::path directory)
        : m_fd(fd)
        , m_directory(std::move(directory))
    {
    }
    int m_fd;
    std::filesystem::path m_directory;
};

// Takes the lock of `directory` (which must exist) without waiting. Within one process every
// take of the same directory shares one lock. Fails with DATA_DIRECTORY_IN_USE and the path when
// another process holds it, else "Failed to lock the data directory {path}: {os text}".
[[nodiscard]] Result<std::shared_ptr<DataDirectoryLock>> lock_data_directory(std::filesystem::path const& directory);

// <runtime_dir>/com.tarnu.agent-<16 hex digits of the data directory's hash>.sock, or without a
// runtime directory <data_directory>/com.tarnu.agent.sock (the data directory is the user's own,
// 0700). The path may be too long for a socket address: claim() then fails saying so.
std::filesystem::path single_instance_socket_path(std::filesystem::path const& data_directory);

struct LaunchRequest {
    std::vector<std::string> args;  // the command line of the later launch, program name first
    std::string cwd;                // its working directory
};

class SingleInstance {
public:
    // Tries to become the one instance at `socket_path`. Returns nullptr when another instance
    // runs and has taken `launch` (the caller ends with status 0). Fails only when the socket
    // can neither be reached nor created (text names the path and the OS error).
    [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(
        std::filesystem::path const& socket_path, LaunchRequest const& launch);
    // Hands `launch` to the instance listening at `socket_path`, if any; true when delivered.
    static bool notify(std::filesystem::path const& socket_path, LaunchRequest const& launch);
    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    // Starts the listener thread; each later launch is passed to `on_second_launch`.
    void listen(std::function<void(LaunchRequest)> on_second_launch);

private:
    SingleInstance(int listen_fd, std::filesystem::path path);
    void accept_loop();

    int m_listen_fd;
    int m_wake_pipe[2] { -1, -1 };
    std::filesystem::path m_path;
    std::function<void(LaunchRequest)> m_on_second_launch;
    std::thread m_thread;
};

}
