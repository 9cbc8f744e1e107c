// sync_routes: the fake organization server's synchronization directory: peer discovery,
// heartbeat and unregistration for the devices of its test accounts' organizations.
//
// A device is announced by a heartbeat (its wireDeviceId and listen address, under the
// organization of the bearer token's account) and stays listed until it unregisters or sends no
// heartbeat for ANNOUNCEMENT_LIFETIME. Discovery lists the other announced devices of the
// caller's organization, the most recent heartbeat first. Requests without a known bearer token
// get 401; malformed bodies or ids get 400.
// Thread safety: SyncDirectory is shared by httplib's worker threads and guards itself.
#pragma once

#include "server.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarnu::fake {

inline constexpr std::chrono::seconds ANNOUNCEMENT_LIFETIME { 60 };

class SyncDirectory {
public:
    void announce(std::string const& organization_id, std::string const& wire_device_id, std::string const& address);
    void withdraw(std::string const& organization_id, std::string const& wire_device_id);
    // (wireDeviceId, listenAddress) of the organization's live announcements but the caller's.
    std::vector<std::pair<std::string, std::string>> peers(
        std::string const& organization_id, std::string const& except_wire_device_id);

private:
    struct Announcement {
        std::string listen_address;
        std::chrono::steady_clock::time_point last_heartbeat;
    };
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Announcement> m_announcements;  // (organization, device)
};

// GET /api/sync/peers, POST /api/sync/heartbeat, POST /api/sync/unregister-endpoint.
void add_sync_directory_routes(httplib::Server&, FakeState&, SyncDirectory&);

}
