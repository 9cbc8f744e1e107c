// private_resolver: runs the current test again in a child process whose name lookups the test
// chooses: /etc/hosts and /etc/resolv.conf replaced inside a private mount namespace, and with
// `own_network` a network namespace of its own holding only loopback, where the resolver's port
// (127.0.0.1:53, UDP) is bound and never read, so that every query sent to it stays unanswered.
//
//     TEST(Suite, case) {
//         ResolverSetup setup { .hosts = "127.0.0.2 localhost\n" };
//         TARNU_WITH_PRIVATE_RESOLVER(setup);
//         ... the body, run inside only ...
//     }
//
// Outside, the macro runs the child and ends the test with the child's outcome: its failures
// (with its output) fail this test, and the test is skipped when the namespaces cannot be made
// (not root, no unshare). Inside, it does nothing. Everything the body starts (servers, child
// processes) lives in the namespaces with it. The child is given a generous time and killed after.
#pragma once

#include <string>

namespace tarnu::test {

struct ResolverSetup {
    std::string hosts { "127.0.0.1 localhost\n::1 localhost\n" };  // /etc/hosts
    std::string resolv_conf { "nameserver 127.0.0.1\n" };          // /etc/resolv.conf
    bool own_network { false };  // a network namespace with only loopback and a silent resolver
};

enum class ResolverRun {
    Inside,       // this process is the child: run the body
    Done,         // the child ran; its outcome was reported here
    Unavailable,  // the namespaces cannot be made here
};

ResolverRun run_with_private_resolver(ResolverSetup const&, std::string* why_unavailable);

}

#define TARNU_WITH_PRIVATE_RESOLVER(setup)                                                                             \
    do {                                                                                                               \
        std::string tarnu_unavailable_;                                                                                \
        switch (::tarnu::test::run_with_private_resolver(setup, &tarnu_unavailable_)) {                              \
        case ::tarnu::test::ResolverRun::Inside:                                                                       \
            break;                                                                                                     \
        case ::tarnu::test::ResolverRun::Done:                                                                         \
            return;                                                                                                    \
        case ::tarnu::test::ResolverRun::Unavailable:                                                                  \
            GTEST_SKIP() << tarnu_unavailable_;                                                                        \
        }                                                                                                              \
    } while (false)
