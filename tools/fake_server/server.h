// server: the fake organization server's accounts, issued tokens and HTTP routes.
//
// Accounts (email / password -> user id, organization id):
//   demo@tarnu.example / demo           -> user-demo, org-demo
//   colleague@tarnu.example / colleague -> user-colleague, org-demo
//   other@tarnu.example / other         -> user-other, org-other
// Sign-in with "<scenario>@scenario.test" (any password) answers one reply shape on purpose;
// the scenarios are listed in server.cpp. Tokens are random per sign-in and remembered, so
// later routes can find the account behind a bearer token.
// Thread safety: FakeState is shared by httplib's worker threads and guards itself.
#pragma once

#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnu::fake {

struct Account {
    std::string email;
    std::string password;
    std::string user_id;
    std::string organization_id;
    std::string name;
    std::string role;
};

class FakeState {
public:
    FakeState();

    std::optional<Account> find_account(std::string const& email) const;
    std::string issue_token(Account const&);
    std::optional<Account> account_for_token(std::string const& token) const;

private:
    mutable std::mutex m_mutex;
    std::vector<Account> m_accounts;
    std::vector<std::pair<std::string, Account>> m_tokens;
};

// POST /api/auth/login.
void add_auth_routes(httplib::Server&, FakeState&);

// `--port N` (0: a free port), `--demo`: binds 127.0.0.1, prints the base URL as the first line
// on standard output and serves until killed. Returns the exit status.
int run_server(int argc, char** argv);

}
