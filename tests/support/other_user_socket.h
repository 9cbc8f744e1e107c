// other_user_socket: a Unix-domain socket that another user (nobody, 65534) listens on, for tests
// of what a process does with a name someone else holds. Needs root to take the other identity.
#pragma once

#include <filesystem>
#include <memory>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnu::test {

class OtherUserSocket {
public:
    // Listening at `path` once this returns; nullptr when the test cannot act as another user (not
    // root) or the other user cannot bind there.
    static std::unique_ptr<OtherUserSocket> listen(std::filesystem::path const& path)
    {
        if (getuid() != 0)
            return nullptr;
        int ready[2];
        if (pipe(ready) != 0)
            return nullptr;
        pid_t const pid = fork();
        if (pid == 0) {
            close(ready[0]);
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(1);
            int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
                _exit(1);
            (void)!write(ready[1], "x", 1);
            close(ready[1]);
            while (true)
                pause();  // until the test ends it
        }
        close(ready[1]);
        char byte;
        bool const listening = pid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        std::unique_ptr<OtherUserSocket> socket(new OtherUserSocket(pid));
        if (!listening)
            return nullptr;
        return socket;
    }
    ~OtherUserSocket()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    OtherUserSocket(OtherUserSocket const&) = delete;
    OtherUserSocket& operator=(OtherUserSocket const&) = delete;

private:
    explicit OtherUserSocket(pid_t pid)
        : m_pid(pid)
    {
    }
    pid_t m_pid;
};

}
