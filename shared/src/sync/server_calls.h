// server_calls: the organization server's three synchronization calls: peer discovery
// ("/api/sync/peers"), the listening device's heartbeat ("/api/sync/heartbeat") and the
// withdrawal of a device's announcement ("/api/sync/unregister-endpoint").
//
// Each call builds its own HTTP client (whole request limited to 30 s, the unregistration to
// UNREGISTER_LIMIT; a requested `stop` aborts discovery and heartbeat), sends one request with
// "Authorization: Bearer <token>" on the calling thread and drops the client before returning;
// nothing is kept between calls. The token never appears in an error text. Device ids travel as
// wireDeviceId: lower-case hex, two digits per byte. Paths are appended to the base URL as they
// stand.
// Thread safety: no shared state; discovery and heartbeat run on the engine thread,
// unregistration on the command thread.
#pragma once

#include "base/bytes.h"
#include "base/result.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tarnu {

inline constexpr std::string_view PEERS_PATH = "/api/sync/peers";
inline constexpr std::string_view HEARTBEAT_PATH = "/api/sync/heartbeat";
inline constexpr std::string_view UNREGISTER_PATH = "/api/sync/unregister-endpoint";

// The unregistration runs while the command thread waits at a stop: it may not take longer, so
// a stop with a server that cannot be reached (a name that never resolves) still returns in
// under two seconds.
inline constexpr std::chrono::milliseconds UNREGISTER_LIMIT { 1500 };

// One announced device.
struct PeerEntry {
    std::string wire_device_id;  // "wireDeviceId"
    std::string listen_address;  // "listenAddress": host, colon, port
    bool operator==(PeerEntry const&) const = default;
};

// GET PEERS_PATH?wireDeviceId=<own id>. The first announced peer as the server lists it (not
// compared with the own id), or nullopt when the list is absent, null or empty. Errors:
// "discover_peer request: {client text}", "discover_peer: HTTP {status}", "discover_peer parse:
// {reader text}", "discover_peer: backend returned success=false".
// A requested stop ends the call with "discover_peer request: libcurl: ... aborted ...".
[[nodiscard]] Result<std::optional<PeerEntry>> discover_peer(
    std::string_view base_url, std::string const& token, ByteView own_device_id, std::stop_token stop = {});

// POST HEARTBEAT_PATH {"wireDeviceId":..,"listenAddress":..}. Errors: "heartbeat request:
// {client text}", "heartbeat: HTTP {status}".
[[nodiscard]] Result<void> heartbeat(std::string_view base_url, std::string const& token, ByteView own_device_id,
    std::string const& listen_address, std::stop_token stop = {});

// POST UNREGISTER_PATH {"wireDeviceId":..} within UNREGISTER_LIMIT. Never fails: the outcome
// is discarded unread.
void unregister_endpoint(std::string_view base_url, std::string const& token, ByteView device_id);

}
