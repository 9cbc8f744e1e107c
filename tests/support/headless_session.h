// headless_session: a test fixture base for suites that drive real headless hosts signed in at
// one real fake organization server.
//
// The server is started once per suite (SetUpTestSuite) and stopped after it; each test starts
// its own hosts with start_host(), pointed at that server with fresh data and config homes.
// Thread safety: used from the test thread only.
#pragma once

#include "child_process.h"
#include "headless_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnu::test {

class HeadlessSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    // A host pointed at the suite's server; null (the test already failed) when it did not start.
    static std::unique_ptr<HeadlessClient> start_host(std::vector<std::string> arguments = {});

    static inline ChildProcess* s_server = nullptr;
    static inline std::string s_url;
};

}
