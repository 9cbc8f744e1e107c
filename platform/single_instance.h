// single_instance: keeps one running instance per user, keyed by the application identifier.
//
// The first instance listens on a Unix-domain socket (app_paths.h: single_instance_socket_path);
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
#include <thread>
#include <vector>

namespace tarnu {

struct LaunchRequest {
    std::vector<std::string> args;   // the command line of the later launch, program name first
    std::string cwd;                 // its working directory
};

class SingleInstance {
public:
    // Tries to become the one instance at `socket_path`. Returns nullptr when another instance
    // runs and has taken `launch` (the caller ends with status 0). Fails only when the socket
    // can neither be reached nor created (text names the path and the OS error).
    [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(std::filesystem::path const& socket_path,
        LaunchRequest const& launch);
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
