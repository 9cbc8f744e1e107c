/*
 * Serves the HTTP side of the synchronization directory and keeps its announcements in memory. A
 * request first passes caller(), which turns the bearer token into an account through FakeState;
 * then its input is checked, and only then does the handler touch SyncDirectory, always under the
 * account's own organization. Heartbeats write entries, unregistration removes them, and peers()
 * both reads the list and drops entries that have expired. The directory's methods lock its mutex
 * themselves, so handlers can call them from several threads.
 */
#include "sync_routes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace tarnu::fake {

namespace {

void reply(httplib::Response& response, int status, nlohmann::ordered_json const& body)
{
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void reply_error(httplib::Response& response, int status, std::string const& message)
{
    reply(response, status, { { "success", false }, { "error", message } });
}

// A missing header reads as an empty string and fails the prefix test, so it is treated like an
// unknown token. The prefix is compared exactly, with its capital B and single space.
std::optional<Account> caller(httplib::Request const& request, FakeState& state)
{
    constexpr std::string_view PREFIX = "Bearer ";
    auto header = request.get_header_value("Authorization");
    if (!std::string_view(header).starts_with(PREFIX))
        return std::nullopt;
    return state.account_for_token(header.substr(PREFIX.size()));
}

// 32 lower-case hex digits: the form every device id of this system takes.
bool is_wire_device_id(std::string const& text)
{
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// A body that failed to parse is a discarded value and not an object, so callers get nullopt for
// it and need no check of their own. contains() must come first, because operator[] on a const
// object requires the key to exist.
std::optional<std::string> string_member(nlohmann::json const& body, char const* key)
{
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return std::nullopt;
    return body[key].get<std::string>();
}

}

void SyncDirectory::announce(
    std::string const& organization_id, std::string const& wire_device_id, std::string const& address)
{
    std::lock_guard lock(m_mutex);
    // The assignment inserts or replaces, so there is one entry per organization and device, and a
    // repeated heartbeat renews both address and time. The steady clock keeps ages right when the
    // system time is changed.
    m_announcements[{ organization_id, wire_device_id }] = { address, std::chrono::steady_clock::now() };
}

void SyncDirectory::withdraw(std::string const& organization_id, std::string const& wire_device_id)
{
    std::lock_guard lock(m_mutex);
    // Erasing an absent key does nothing, so withdrawing twice is harmless.
    m_announcements.erase({ organization_id, wire_device_id });
}

std::vector<std::pair<std::string, std::string>> SyncDirectory::peers(
    std::string const& organization_id, std::string const& except_wire_device_id)
{
    std::lock_guard lock(m_mutex);
    auto const now = std::chrono::steady_clock::now();
    // Expired entries of all organizations are removed here, and only here, so they stay in the
    // map until someone asks for peers. An entry exactly 60 seconds old is still kept.
    std::erase_if(
        m_announcements, [&](auto const& entry) { return now - entry.second.last_heartbeat > ANNOUNCEMENT_LIFETIME; });
    // The heartbeat time travels with each pair just for sorting and is dropped when the result is
    // built.
    std::vector<std::pair<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point>> found;
    for (auto const& [key, announcement] : m_announcements) {
        if (key.first == organization_id && key.second != except_wire_device_id)
            found.push_back({ { key.second, announcement.listen_address }, announcement.last_heartbeat });
    }
    // Newest first; entries with equal times keep the map's order, which is by device id.
    std::stable_sort(found.begin(), found.end(), [](auto const& a, auto const& b) { return a.second > b.second; });
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& entry : found)
        out.push_back(std::move(entry.first));
    return out;
}

// The handlers capture state and directory by reference, so both must exist for as long as
// requests are served.
void add_sync_directory_routes(httplib::Server& server, FakeState& state, SyncDirectory& directory)
{
    server.Get("/api/sync/peers", [&](httplib::Request const& request, httplib::Response& response) {
        auto account = caller(request, state);
        if (!account)
            return reply_error(response, 401, "Unauthorized");
        // A missing parameter reads as an empty string, which fails the length test and gets the
        // 400.
        auto own = request.get_param_value("wireDeviceId");
        if (!is_wire_device_id(own))
            return reply_error(response, 400, "wireDeviceId must be 32 lower-case hex digits");
        // Created explicitly as an array, so that a caller without peers receives [] and not null.
        auto peers = nlohmann::ordered_json::array();
        for (auto const& [device, address] : directory.peers(account->organization_id, own))
            peers.push_back({ { "wireDeviceId", device }, { "listenAddress", address } });
        reply(response, 200, { { "success", true }, { "data", { { "peers", peers } } } });
    });

    server.Post("/api/sync/heartbeat", [&](httplib::Request const& request, httplib::Response& response) {
        auto account = caller(request, state);
        if (!account)
            return reply_error(response, 401, "Unauthorized");
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        auto device = string_member(body, "wireDeviceId");
        auto address = string_member(body, "listenAddress");
        // The tests for missing values stand before the dereferences they guard. The address must
        // have 1 to 255 bytes.
        if (!device || !is_wire_device_id(*device) || !address || address->empty() || address->size() > 255)
            return reply_error(response, 400, "Malformed heartbeat");
        // The organization comes from the token's account and not from the body, so a device is
        // listed only to accounts of that same organization.
        directory.announce(account->organization_id, *device, *address);
        reply(response, 200, { { "success", true } });
    });

    server.Post("/api/sync/unregister-endpoint", [&](httplib::Request const& request, httplib::Response& response) {
        auto account = caller(request, state);
        if (!account)
            return reply_error(response, 401, "Unauthorized");
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        auto device = string_member(body, "wireDeviceId");
        if (!device || !is_wire_device_id(*device))
            return reply_error(response, 400, "Malformed unregistration");
        // The reply is a success even if the device was not announced, so a client can repeat the
        // request.
        directory.withdraw(account->organization_id, *device);
        reply(response, 200, { { "success", true } });
    });
}

}
