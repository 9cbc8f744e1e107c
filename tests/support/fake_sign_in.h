// fake_sign_in: a session token from the fake organization server, signed in over plain HTTP as
// its clients do, for tests that call its sync routes or its relay themselves.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace tarnu::test {

// Throws std::runtime_error when the server refuses or cannot be reached.
inline std::string sign_in(std::string const& base_url, std::string const& email, std::string const& password)
{
    httplib::Client client(base_url);
    nlohmann::json body = { { "email", email }, { "password", password } };
    auto response = client.Post("/api/auth/login", body.dump(), "application/json");
    if (!response || response->status != 200)
        throw std::runtime_error("sign-in at the fake server failed");
    return nlohmann::json::parse(response->body)["data"]["token"].get<std::string>();
}

}
