/*
 * Runs the current gtest case a second time in a forked child with its own mounts and, if asked,
 * its own network, and turns the child's result into the caller's. The parent writes the two
 * replacement files, forks, then reads two pipes in turn: setup errors first, test output after.
 * The child goes through set_up_and_exec, which executes the same binary again, filtered to that
 * one test, with INSIDE_VARIABLE set. In that second run the variable makes
 * run_with_private_resolver return Inside at once, which ends the recursion.
 */
#include "private_resolver.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace tarnu::test {

namespace {

constexpr char const* INSIDE_VARIABLE = "TARNU_PRIVATE_RESOLVER";
constexpr auto CHILD_LIMIT = std::chrono::seconds(400);  // a guard against a hung child

// In the forked child, before exec: says why setting up failed, on the report pipe, and ends.
[[noreturn]] void give_up(int report, std::string const& what)
{
    std::string text = what + ": " + std::strerror(errno);
    [[maybe_unused]] auto written = ::write(report, text.data(), text.size());
    ::_exit(1);
}

void set_up_and_exec(ResolverSetup const& setup, std::string const& hosts, std::string const& resolv_conf,
    std::string const& filter, int report)
{
    if (::unshare(CLONE_NEWNS | (setup.own_network ? CLONE_NEWNET : 0)) != 0)
        give_up(report, "unshare");
    // Where "/" is a shared mount, the binds below would otherwise spread back to the parent's
    // namespace and replace the host's files.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        give_up(report, "make the mounts private");
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        give_up(report, "bind /etc/hosts");
    if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        give_up(report, "bind /etc/resolv.conf");
    // A new network namespace starts with its loopback down, so it must be raised before anything
    // can use 127.0.0.1.
    if (setup.own_network) {
        int control = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq interface {};
        std::strcpy(interface.ifr_name, "lo");
        if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &interface) != 0)
            give_up(report, "read the loopback's flags");
        // The flags were read first so that this adds IFF_UP and keeps the others.
        interface.ifr_flags |= IFF_UP;
        if (::ioctl(control, SIOCSIFFLAGS, &interface) != 0)
            give_up(report, "bring the loopback up");
        ::close(control);
        // Bound and never read, and inherited by the test run below: queries wait unanswered.
        int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            give_up(report, "bind the silent resolver's port");
    }
    ::setenv(INSIDE_VARIABLE, "1", 1);
    std::string filter_argument = "--gtest_filter=" + filter;
    char const* argv[] = { "private-resolver-run", filter_argument.c_str(), "--gtest_color=no", nullptr };
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    // Reached only when execv fails, since a successful exec does not return.
    give_up(report, "exec the test again");
}

}

ResolverRun run_with_private_resolver(ResolverSetup const& setup, std::string* why_unavailable)
{
    if (std::getenv(INSIDE_VARIABLE))
        return ResolverRun::Inside;
    if (::geteuid() != 0) {
        *why_unavailable = "private namespaces need root";
        return ResolverRun::Unavailable;
    }
    auto const* test = testing::UnitTest::GetInstance()->current_test_info();
    // For TEST(Suite, case) this is "Suite.case", so the child runs just that test.
    std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    TempDir files;
    // The temporary stream closes at the end of its statement, so the text is on file before the
    // fork.
    auto write = [&](char const* name, std::string const& text) {
        auto path = files.path() / name;
        std::ofstream(path) << text;
        return path.string();
    };
    std::string hosts = write("hosts", setup.hosts);
    std::string resolv_conf = write("resolv.conf", setup.resolv_conf);

    int output[2];
    int report[2];
    // Close-on-exec ends the report pipe at the exec. The dup2 copies on stdout and stderr do not
    // carry the flag, so the test's output still reaches the parent.
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        *why_unavailable = "no pipes";
        return ResolverRun::Unavailable;
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        set_up_and_exec(setup, hosts, resolv_conf, filter, report[1]);
    }
    ::close(output[1]);
    ::close(report[1]);
    // The report pipe closes at the exec; anything on it is why the child could not get there.
    std::string setup_failure;
    char chunk[4096];
    // This sees the end only because the parent closed its own write end above.
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;)
        setup_failure.append(chunk, static_cast<std::size_t>(n));
    ::close(report[0]);

    std::string shown;
    auto deadline = std::chrono::steady_clock::now() + CHILD_LIMIT;
    for (;;) {
        // Recomputed on each pass, so the limit covers the whole run: a child that keeps printing
        // is still killed after 400 seconds.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry { output[0], POLLIN, 0 };
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) == 0) {
            ::kill(child, SIGKILL);
            shown += "\n(killed: still running after the time given)";
            break;
        }
        auto n = ::read(output[0], chunk, sizeof chunk);
        // The end comes when the last holder of the write end closes it, including processes the
        // test started that inherited it.
        if (n <= 0)
            break;
        shown.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked before the exit status, because give_up also exits with 1 and would look like a
    // failed test.
    if (!setup_failure.empty()) {
        *why_unavailable = "cannot make the private namespaces: " + setup_failure;
        return ResolverRun::Unavailable;
    }
    // A child killed at the deadline did not exit normally, so it counts as a failure here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "the run inside the private resolver failed:\n" << shown;
    else if (shown.find("[  SKIPPED ]") != std::string::npos)
        std::cout << shown;  // its reason shows in the log
    return ResolverRun::Done;
}

}
