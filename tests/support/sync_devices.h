// sync_devices: two (or more) in-process devices of one organization, each with its own real
// encrypted database and, once started, its own real synchronization engine; one listens on a
// loopback port, the other dials it. Shared by the engine tests and the sync benchmark.
//
// Construction throws std::runtime_error when a database cannot be opened or enrolled.
// Thread safety: the test thread drives the devices; each engine runs on its own thread with its
// own connection.
#pragma once

#include "base/uuid.h"
#include "db_fixture.h"
#include "eventually.h"
#include "records/debtors.h"
#include "sync/engine.h"
#include "sync/wire/tcp_transport.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnu::test {

inline constexpr char const* SYNC_ORG = "org-demo";
// Nothing listens there: relay registration and discovery fail at once.
inline constexpr char const* SYNC_DEAD_SERVER = "http://127.0.0.1:1";

inline OrganizationKey sync_test_key(std::uint8_t fill = 7)
{
    OrganizationKey key;
    key.fill(fill);
    return key;
}

struct SyncDevice {
    TestDatabase database;
    DeviceId device_id {};
    std::optional<SyncEngineHandle> engine;
    SyncLimits limits = short_limits();  // what the next start() hands the engine

    // Peers that fail are given up on within seconds; everything else as in production.
    static SyncLimits short_limits()
    {
        SyncLimits limits;
        limits.wire.read = std::chrono::milliseconds(2000);
        limits.wire.connect = std::chrono::milliseconds(2000);
        limits.ack_wait = std::chrono::milliseconds(2000);
        return limits;
    }

    SyncDevice()
    {
        auto id = ensure_device_id(database.db(), SYNC_ORG);
        if (!id)
            throw std::runtime_error(id.error());
        device_id = *id;
    }

    void start(SyncMode mode, OrganizationKey const& key = sync_test_key())
    {
        SyncEngineConfig config { std::move(mode), nullptr, limits, connection_opener() };
        engine.emplace(
            spawn_sync_engine_thread(database.open_second_connection(), SYNC_ORG, key, device_id, std::move(config)));
    }

    // Further connections to this device's database, as a listener opens one per session.
    ConnectionOpener connection_opener() const
    {
        return [&database = database]() -> Result<Connection> {
            try {
                return database.open_second_connection();
            } catch (std::exception const& error) {
                return fail(error.what());
            }
        };
    }

    // A listening engine on a free loopback port; returns the address a peer dials.
    std::string listen()
    {
        auto listener = wire::TcpListener::bind("127.0.0.1:0", {});
        if (!listener)
            throw std::runtime_error(listener.error());
        auto shared = std::make_shared<wire::TcpListener>(std::move(*listener));
        auto address = "127.0.0.1:" + std::to_string(shared->port());
        start(ListenMode { "token", address, SYNC_DEAD_SERVER, device_id_hex(device_id), shared });
        return address;
    }

    void dial(std::string address)
    {
        start(DialMode { "token", device_id_hex(device_id), SYNC_DEAD_SERVER, std::move(address) });
    }

    void stop()
    {
        if (engine)
            stop_engine_thread(*engine);
        engine.reset();
    }

    std::string status() { return sync_status_text(sync_status_snapshot(*engine->status_cell)); }

    Debtor add_debtor(std::string name, Json data = nullptr)
    {
        auto debtor
            = insert_debtor(database.db(), SYNC_ORG,
                DebtorInput { .name = std::move(name), .surname = "Lee", .data = std::move(data) });
        if (!debtor)
            throw std::runtime_error(debtor.error());
        return *debtor;
    }

    // Writes an event into the change log the way the intake stores a received one, without
    // applying it (the event is only carried on to peers).
    void store_as_received(EventRecord const& record)
    {
        auto statement = database.db().prepare(
            "INSERT INTO sync_events (id, organization_id, device_id, event_type, entity_type, entity_id, payload, "
            "sequence, logical_clock, created_at, local_received_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '2024-01-02T03:04:05+00:00', '2024-01-02T03:04:05+00:00')");
        if (!statement)
            throw std::runtime_error(statement.error());
        auto type = event_type_from_wire(record.event_type);
        auto entity = entity_type_from_wire(record.entity_type);
        if (!type || !entity)
            throw std::runtime_error("store_as_received: the log only holds known types");
        statement->bind(1, event_id_text(record.event_id))
            .bind(2, SYNC_ORG)
            .bind_blob(3, record.device_id)
            .bind(4, sync_event_type_text(*type))
            .bind(5, sync_entity_type_text(*entity))
            .bind(6, std::string(record.entity_id.begin(), record.entity_id.end()))
            .bind_blob(7, record.payload)
            .bind(8, static_cast<std::int64_t>(record.sequence))
            .bind(9, static_cast<std::int64_t>(record.logical_clock));
        if (auto ran = statement->run(); !ran)
            throw std::runtime_error(ran.error());
    }
};

}
