/*
 * Inserts one connector row through a single prepared statement and turns a failed prepare or run
 * into an exception, so a test's set-up cannot go on without its row.
 */
#include "connector_rows.h"

#include "base/uuid.h"

#include <span>
#include <stdexcept>

namespace tarnu::test {

void seed_connector(Connection& db, SeedConnector const& row)
{
    // ?9 stands twice, so one event time fills created_at and updated_at. The winner triple is
    // fixed: rows seeded here do not differ in it.
    auto statement = db.prepare(
        "INSERT INTO local_connectors (id, connector_code, organization_id, tier, status, credential_value, "
        "configuration, "
        "source_device_id, created_at, updated_at, winning_logical_clock, winning_device_id, winning_sequence) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, 1, X'00112233445566778899aabbccddeeff', 1)");
    if (!statement)
        throw std::runtime_error(statement.error());
    statement->bind(1, uuid_v4()).bind(2, row.connector_code).bind(3, row.organization_id);
    statement->bind(4, row.enabled ? row.tier : std::string());
    statement->bind(5, row.enabled ? "ENABLED" : "DISABLED");
    // Stays alive until the statement has run, as the span bound below points into it.
    std::string const credential = row.enabled ? row.credential : std::string();
    // SQLite stores a type with each value, so the same bytes bound as text make a different row
    // from a blob.
    if (row.credential_as_text)
        statement->bind(6, credential);
    else
        statement->bind_blob(6, std::span(reinterpret_cast<std::uint8_t const*>(credential.data()), credential.size()));
    statement->bind(7, row.enabled ? row.configuration : std::string());
    statement->bind(8, row.source_device_id).bind(9, row.event_time);
    auto ran = statement->run();
    if (!ran)
        throw std::runtime_error(ran.error());
}

}
