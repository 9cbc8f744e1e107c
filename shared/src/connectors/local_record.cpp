/*
 * Reads the enabled rows of one organization, either as a whole list or as the settings of a
 * single connector. The list copies each column as text, while the single read also parses the
 * configuration, so a row with malformed JSON can still be listed and yet fail to load.
 */
#include "connectors/local_record.h"

#include "json/strict_json.h"

#include <fmt/format.h>

namespace tarnu {

Result<std::vector<LocalConnector>> list_local_connectors(Connection& db, std::string const& organization_id)
{
    auto statement = TRY(db.prepare(
        "SELECT connector_code, tier, status, configuration, source_device_id, updated_at FROM local_connectors "
        "WHERE organization_id = ?1 AND status = 'ENABLED' ORDER BY connector_code ASC"));
    statement.bind(1, organization_id);
    std::vector<LocalConnector> records;
    while (TRY(statement.step())) {
        LocalConnector record;
        // The indexes follow the column order of the SELECT above, so a change to that list must
        // be matched here.
        record.connector_code = TRY(statement.text(0));
        record.tier = TRY(statement.text(1));
        record.status = TRY(statement.text(2));
        record.configuration = TRY(statement.text(3));
        record.source_device_id = TRY(statement.text(4));
        record.updated_at = TRY(statement.text(5));
        records.push_back(std::move(record));
    }
    return records;
}

Result<std::optional<ConnectorSettings>> load_enabled_connector(
    Connection& db, std::string const& organization_id, std::string const& connector_code)
{
    auto row = TRY(query_one(db,
        "SELECT credential_value, configuration FROM local_connectors "
        "WHERE organization_id = ?1 AND connector_code = ?2 AND status = 'ENABLED'",
        organization_id, connector_code));
    // An unknown code, a connector of another organization and a row with another status all end
    // here: a successful result holding an empty optional, not an error.
    if (!row)
        return std::optional<ConnectorSettings>();
    ConnectorSettings settings;
    settings.credential_value = TRY(row->blob(0));
    auto const configuration = TRY(row->text(1));
    auto parsed = parse_strict_json_tree(configuration);
    if (!parsed)
        return fail(fmt::format("Stored connector configuration is not valid JSON: {}", parsed.error()));
    settings.configuration = std::move(*parsed);
    return std::optional<ConnectorSettings>(std::move(settings));
}

std::string connector_not_enabled_text(std::string_view code)
{
    return fmt::format("Connector {} is not enabled on this device", code);
}

}
