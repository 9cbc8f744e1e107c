// An organization reaches its devices through one listening hub: some dial it over TCP, some
// can only come in through the organization server's relay, and one agent writes all the time.
// Every device still receives every other device's change while that agent writes, and no
// stranger without the organization key, whether it floods the hub's port or pairs with it
// through the relay on a sign-in of its own, keeps a device from it. Real headless hosts and the
// fake organization server on loopback.
#include "fake_sign_in.h"
#include "raw_socket.h"
#include "sync/server_calls.h"
#include "sync/wire/handshake.h"
#include "sync/wire/relay.h"
#include "sync_hosts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;

class SyncHub : public SyncHostsSuite { };

// How many of the named debtors the device's file holds, read beside the running host.
std::int64_t holding(SyncHostDevice const& device, std::vector<std::string> const& names)
{
    auto db = device.open_database();
    std::int64_t found = 0;
    for (auto const& name : names)
        found += count(db, "SELECT count(*) FROM debtors WHERE name = ?1", name).value_or(0);
    return found;
}

TEST_F(SyncHub, every_device_receives_a_change_while_a_busy_agent_keeps_writing)
{
    SyncHostDevice hub { "demo@tarnu.example", "demo", true };
    // The hub announces an address nobody answers at: whoever finds it through discovery comes
    // in by the relay; the TCP dialers are given its real address.
    hub.arguments = { "--sync-announce", "127.0.0.1:1" };
    SyncHostDevice busy { "colleague@tarnu.example", "colleague", false };
    SyncHostDevice quiet { "careful@tarnu.example", "pw-Xq7-never-written-9Kd", false };
    SyncHostDevice relayed { "demo@tarnu.example", "demo", false };
    relayed.discovers = true;
    std::vector<SyncHostDevice*> devices { &hub, &busy, &quiet, &relayed };
    for (auto* device : devices) {
        ASSERT_NO_FATAL_FAILURE(launch(*device));
        enroll(*device);
    }
    for (auto* device : devices)
        start_engine(*device, hub);

    std::atomic<bool> writing { true };
    std::atomic<int> written { 0 };
    std::thread agent([&] {
        while (writing) {
            auto reply = busy.client->call("insert_debtor",
                { { "input", { { "name", "Busy" + std::to_string(written.load()) }, { "surname", "Lee" },
                                 { "data", nullptr } } } });
            if (reply && reply->ok)
                ++written;
            std::this_thread::sleep_for(200ms);
        }
    });

    std::vector<std::string> const changes { "FromHub", "FromQuiet", "FromRelayed" };
    hub.ok("insert_debtor", { { "input", { { "name", "FromHub" }, { "surname", "Lee" }, { "data", nullptr } } } });
    quiet.ok("insert_debtor", { { "input", { { "name", "FromQuiet" }, { "surname", "Lee" }, { "data", nullptr } } } });
    relayed.ok(
        "insert_debtor", { { "input", { { "name", "FromRelayed" }, { "surname", "Lee" }, { "data", nullptr } } } });

    // A hang guard for a loaded machine, not a speed check: served in turn, the busy agent kept
    // the others out for as long as it wrote.
    bool served = eventually(
        [&] {
            return holding(hub, changes) == 3 && holding(quiet, changes) == 3 && holding(relayed, changes) == 3
                && holding(busy, changes) == 3;
        },
        240s);
    bool still_writing = writing.load();
    writing = false;
    agent.join();
    EXPECT_TRUE(served) << "hub " << holding(hub, changes) << ", quiet " << holding(quiet, changes) << ", relayed "
                        << holding(relayed, changes) << ", busy " << holding(busy, changes) << " of 3";
    EXPECT_TRUE(still_writing);
    EXPECT_GT(written.load(), 0);

    // The busy agent's writes reach everyone once it stops.
    auto total = [](SyncHostDevice& device) { return device.debtor_count(); };
    EXPECT_TRUE(eventually(
        [&] {
            auto expected = total(busy);
            return total(hub) == expected && total(quiet) == expected && total(relayed) == expected;
        },
        240s))
        << total(hub) << ", " << total(busy) << ", " << total(quiet) << ", " << total(relayed);
    for (auto* device : devices)
        ASSERT_TRUE(device->client->finish());
}

// How many database connections the host opened so far, each announced on its standard error.
int connections_opened(SyncHostDevice const& device)
{
    std::ifstream in(device.stderr_path());
    int opened = 0;
    for (std::string line; std::getline(in, line);)
        opened += line.find("init_db: STARTED") != std::string::npos ? 1 : 0;
    return opened;
}

// Each session a hub accepts needs a connection of its own, and opening one derives the
// database key again: a peer that dials anew is served on the connection an ended session left.
TEST_F(SyncHub, a_dialers_next_session_is_served_on_the_connection_its_last_one_left)
{
    SyncHostDevice hub { "demo@tarnu.example", "demo", true };
    SyncHostDevice dialer { "colleague@tarnu.example", "colleague", false };
    for (auto* device : { &hub, &dialer }) {
        ASSERT_NO_FATAL_FAILURE(launch(*device));
        enroll(*device);
    }
    for (auto* device : { &hub, &dialer })
        start_engine(*device, hub);
    auto write = [](SyncHostDevice& device, std::string const& name) {
        device.ok("insert_debtor", { { "input", { { "name", name }, { "surname", "Lee" }, { "data", nullptr } } } });
    };
    write(dialer, "First");
    ASSERT_TRUE(eventually([&] { return holding(hub, { "First" }) == 1; }, 120s));
    auto opened = connections_opened(hub);

    // The dialer's session ends with its engine, and the next one starts with the engine again.
    dialer.ok("stop_sync_engine");
    ASSERT_TRUE(eventually([&] { return hub.status() != "synced"; }, 120s)) << hub.status();
    start_engine(dialer, hub);
    write(dialer, "Second");
    ASSERT_TRUE(eventually([&] { return holding(hub, { "Second" }) == 1; }, 120s));
    EXPECT_EQ(connections_opened(hub), opened);
    for (auto* device : { &hub, &dialer })
        ASSERT_TRUE(device->client->finish());
}

// What anyone can send: a HELLO needs only public data, the organization id (which travels in
// clear) and any device id.
Bytes stranger_hello()
{
    wire::HandshakeFields fields;
    fields.organization_id = "org-demo";
    fields.device_id = Bytes(16, 0x5a);
    return wire::encode_hello(fields);
}

// Keyless connections to a listening port: `count` sockets spread evenly over `sources` loopback
// addresses from 127.0.0.2 on (hosts other than the devices' 127.0.0.1), each sending the next
// byte of a HELLO every `dribble` and each replaced as soon as the listener closes it.
class KeylessFlood {
public:
    KeylessFlood(std::uint16_t port, int count, int sources, std::chrono::milliseconds dribble)
        : m_thread([=, this] { run(port, count, sources, dribble); })
    {
    }
    ~KeylessFlood()
    {
        m_stop = true;
        m_thread.join();
    }
    int connections() const { return m_connections; }

private:
    void run(std::uint16_t port, int count, int sources, std::chrono::milliseconds dribble)
    {
        struct Slot {
            std::unique_ptr<RawSocket> socket;
            std::size_t sent { 0 };
            std::chrono::steady_clock::time_point next {};
        };
        auto const hello = stranger_hello();
        std::vector<Slot> slots(static_cast<std::size_t>(count));
        auto open = [&](std::size_t index) {
            slots[index] = {};
            try {
                auto source
                    = INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(index % static_cast<std::size_t>(sources));
                slots[index].socket = std::make_unique<RawSocket>(port, source);
                ++m_connections;
            } catch (std::exception const&) {
                // The next round tries again.
            }
        };
        for (std::size_t i = 0; i < slots.size(); ++i)
            open(i);
        std::vector<pollfd> watched(slots.size());
        while (!m_stop) {
            for (std::size_t i = 0; i < slots.size(); ++i)
                watched[i] = { slots[i].socket ? slots[i].socket->fd() : -1, POLLIN, 0 };
            ::poll(watched.data(), watched.size(), 20);
            auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < slots.size(); ++i) {
                auto& slot = slots[i];
                bool closed = !slot.socket;
                auto gone = [](ssize_t n) { return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK); };
                if (!closed && (watched[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    std::uint8_t byte = 0;
                    closed = gone(::recv(slot.socket->fd(), &byte, 1, MSG_DONTWAIT));
                }
                if (!closed && now >= slot.next && slot.sent < hello.size()) {
                    closed = gone(::send(slot.socket->fd(), &hello[slot.sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT));
                    ++slot.sent;
                    slot.next = now + dribble;
                }
                if (closed)
                    open(i);
            }
        }
    }

    std::atomic<bool> m_stop { false };
    std::atomic<int> m_connections { 0 };
    std::thread m_thread;  // last: it runs on the members above
};

// Someone with a sign-in of the organization but no key: `count` relay pairings with the target,
// each sending a HELLO `hello_after` it was paired and each replaced when it ends.
class RelayStrangers {
public:
    RelayStrangers(
        std::string base_url, std::string token, std::string target, int count, std::chrono::milliseconds hello_after)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([=, this] { run(base_url, token, target, i, hello_after); });
    }
    ~RelayStrangers()
    {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
    }
    int pairings() const { return m_pairings; }

private:
    void run(std::string const& base_url, std::string const& token, std::string const& target, int index,
        std::chrono::milliseconds hello_after)
    {
        auto const hello = stranger_hello();
        auto own = fmt::format("5a5a5a5a5a5a5a5a5a5a5a5a5a5a{:04x}", index);
        while (!m_stop) {
            auto relay = wire::open_relay(base_url, token, own, target, { {}, &m_stop });
            if (!relay) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the hub waits for nobody yet
                continue;
            }
            ++m_pairings;
            auto paired = std::chrono::steady_clock::now();
            bool said_hello = false;
            while (!m_stop) {
                if (!said_hello && std::chrono::steady_clock::now() - paired >= hello_after) {
                    said_hello = true;
                    if (!(*relay)->write_frame(hello))
                        break;
                }
                if (!(*relay)->read_frame())
                    break;  // the hub let it go
            }
        }
    }

    std::atomic<bool> m_stop { false };
    std::atomic<int> m_pairings { 0 };
    std::vector<std::thread> m_threads;
};

// A process's threads and open descriptors, from /proc.
struct ProcessLoad {
    int threads { 0 };
    int descriptors { 0 };
};

ProcessLoad process_load(int pid)
{
    ProcessLoad load;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0)
            load.threads = std::stoi(line.substr(8));
    }
    for ([[maybe_unused]] auto const& entry :
        std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++load.descriptors;
    return load;
}

std::uint16_t port_of(std::string const& address)
{
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A hub and one dialer, enrolled, the dialer's engine stopped until the test lets it dial.
class SyncHubUnderAttack : public SyncHub {
protected:
    void SetUp() override
    {
        for (auto* device : { &hub, &dialer }) {
            ASSERT_NO_FATAL_FAILURE(launch(*device));
            enroll(*device);
        }
        start_engine(hub, hub);
        dialer.ok("stop_sync_engine");
    }
    void TearDown() override
    {
        for (auto* device : { &hub, &dialer }) {
            if (device->client) {
                EXPECT_TRUE(device->client->finish());
            }
        }
    }
    // A change made on the hub now reaches the dialer, which starts dialing with `start`.
    bool dialer_is_served(std::string const& name, nlohmann::json start)
    {
        hub.ok("insert_debtor", { { "input", { { "name", name }, { "surname", "Lee" }, { "data", nullptr } } } });
        dialer.ok("start_sync_engine", std::move(start));
        // Served in about a second without the attack; never, while strangers held the hub.
        return eventually([&] { return holding(dialer, { name }) == 1; }, std::chrono::seconds(10));
    }

    SyncHostDevice hub { "demo@tarnu.example", "demo", true };
    SyncHostDevice dialer { "colleague@tarnu.example", "colleague", false };
};

TEST_F(SyncHubUnderAttack, a_dialer_is_served_while_keyless_connections_keep_coming_over_tcp)
{
    auto before = process_load(hub.client->pid());
    {
        // Six sockets from each of eight hosts: more than one host may hold, more than the hub
        // has places for handshakes.
        KeylessFlood flood(port_of(hub.listen_address), 48, 8, 2s);
        ASSERT_TRUE(eventually([&] { return flood.connections() > 2 * 48; }))  // the hub is turning them away
            << flood.connections();
        EXPECT_TRUE(dialer_is_served("DuringFlood", { { "manualOverride", hub.listen_address } }));
        EXPECT_GT(flood.connections(), 2 * 48);
    }
    // The thousands of connections left no thread or descriptor behind; the dialer's session holds
    // a few.
    auto after = process_load(hub.client->pid());
    EXPECT_TRUE(eventually([&] {
        after = process_load(hub.client->pid());
        return after.threads <= before.threads + 2 && after.descriptors <= before.descriptors + 8;
    })) << "threads "
        << before.threads << " -> " << after.threads << ", descriptors " << before.descriptors << " -> "
        << after.descriptors;
}

TEST_F(SyncHubUnderAttack, a_dialer_is_served_while_a_signed_in_stranger_keeps_relay_pairings_coming)
{
    // The stranger finds the hub in the peers list, as any signed-in member can (a hub of an
    // earlier test may still be listed for a while).
    auto token = sign_in(s_url, "careful@tarnu.example", "pw-Xq7-never-written-9Kd");
    Bytes const stranger(16, 0x5a);
    std::string target;
    ASSERT_TRUE(eventually([&] {
        auto peer = discover_peer(s_url, token, stranger);
        if (peer && *peer && (*peer)->listen_address == hub.listen_address)
            target = (*peer)->wire_device_id;
        return !target.empty();
    }));
    {
        // Each says HELLO only at 14 s, just inside a single read's limit.
        RelayStrangers strangers(s_url, token, target, 40, 14s);
        ASSERT_TRUE(eventually([&] { return strangers.pairings() >= 40; })) << strangers.pairings();
        // The dialer looks the hub up and dials it directly first, as it does.
        EXPECT_TRUE(dialer_is_served("DuringPairings", nlohmann::json::object()));
    }
}
}
}
