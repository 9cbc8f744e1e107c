/*
 * Turns an organization's stored connector settings into a saved recommendation.
 * select_ai_connector picks a row, build_ai_adapter makes an adapter from it, and
 * run_copilot_analysis takes that adapter and does the rest. The row lookup treats every failure
 * as absence, while the two later steps report theirs as an AnalyzeError. Within the analysis the
 * order is adapter code, debtor, draft, store, so nothing is drafted or sent for a wrong adapter
 * or an absent debtor.
 */
#include "copilot/analysis.h"

#include "connectors/registry.h"
#include "copilot/strategy.h"
#include "json/ipc_json.h"

#include <fmt/format.h>

#include <array>

namespace tarnu {
namespace {

// The first readable ENABLED row of the code, else nullopt (a database problem counts as none).
std::optional<AiConnectorSelection> read_enabled_row(
    Connection& connection, std::string const& organization_id, std::string_view code)
{
    // query_one separates a database failure from an empty result; value_or folds the first into
    // the second, so one test below covers both.
    auto row = query_one(connection,
        "SELECT credential_value, configuration FROM local_connectors "
        "WHERE organization_id = ?1 AND connector_code = ?2 AND status = 'ENABLED'",
        organization_id, code)
                   .value_or(std::nullopt);
    if (!row)
        return std::nullopt;
    auto credential = row->blob(0);
    auto configuration = row->text(1);
    // An unreadable credential or configuration drops the whole row, and the caller then goes on
    // to the next connector code.
    if (!credential || !configuration)
        return std::nullopt;

    AiConnectorSelection selection;
    selection.connector_code = std::string(code);
    selection.credential_value = std::move(*credential);
    // One value with JSON white space around it and nothing else, nested no deeper than the
    // limit for stored data (a peer could have written it); anything else reads as null.
    auto parsed = parse_bounded_json(*configuration);
    selection.configuration = parsed ? std::move(*parsed) : nlohmann::json(nullptr);
    // The model stays "" when the configuration is not an object, has no "model" or holds one that
    // is not a string; none of these rejects the row.
    if (selection.configuration.is_object()) {
        auto model = selection.configuration.find("model");
        if (model != selection.configuration.end() && model->is_string())
            selection.model = model->get<std::string>();
    }
    return selection;
}

}

std::string analyze_error_display(AnalyzeError const& error)
{
    return std::visit(
        [](auto const& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, analyze_error::NoAiConnector>)
                return "no enabled AI connector on this device";
            else if constexpr (std::is_same_v<E, analyze_error::DebtorMissing>)
                return "debtor not found";
            else if constexpr (std::is_same_v<E, analyze_error::StoreFailure>)
                return fmt::format("store error: {}", e.message);
            else
                return fmt::format("database error: {}", e.message);
        },
        error);
}

std::optional<AiConnectorSelection> select_ai_connector(Connection& connection, std::string const& organization_id)
{
    // The array order is the preference: with both connectors enabled, the GEMINI_AI row is
    // returned and the other is not even read.
    for (auto code : std::array { GEMINI_AI, OPENAI_COMPATIBLE }) {
        if (auto selection = read_enabled_row(connection, organization_id, code))
            return selection;
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<ConnectorAdapter>, AnalyzeError> build_ai_adapter(
    AiConnectorSelection const& selection, ProviderSeams const& seams)
{
    auto const registry = connector_registry(seams);
    auto const* factory = registry.find(selection.connector_code);
    if (!factory)
        return std::unexpected<AnalyzeError>(analyze_error::NoAiConnector {});
    auto adapter = (*factory)(ConnectorSettings { selection.credential_value, selection.configuration });
    if (!adapter)
        return std::unexpected<AnalyzeError>(analyze_error::DatabaseFailure {
            fmt::format("adapter build: {}", connector_error_display(adapter.error())) });
    return std::move(*adapter);
}

std::expected<RecommendationRecord, AnalyzeError> run_copilot_analysis(Connection& connection,
    std::string const& organization_id, std::string const& debtor_id, std::string const& model,
    ConnectorAdapter& adapter, std::string const& user_id, UtcTime now)
{
    std::string const code(adapter.connector_code());
    // The code comes from the adapter itself and is stored with the recommendation later, so the
    // record names the connector that was really used.
    if (code != OPENAI_COMPATIBLE && code != GEMINI_AI)
        return std::unexpected<AnalyzeError>(analyze_error::NoAiConnector {});

    // Soft deletion is the text 'true' in `deleted`. A NULL there would make the SQL comparison
    // NULL, and the row would not count as present.
    if (TRY(count(connection,
            "SELECT COUNT(*) FROM debtors WHERE id = ?1 AND organization_id = ?2 AND deleted != 'true'", debtor_id,
            organization_id))
        == 0)
        return std::unexpected<AnalyzeError>(analyze_error::DebtorMissing {});

    // Holds the adapter by reference, so it must not outlive this call. A failed send becomes a
    // ProviderFailure value handed to generate_strategy rather than an early return from the
    // analysis.
    auto call_provider = [&adapter](std::string const& canonical) -> ProviderReply {
        auto sent = adapter.send(OutboundMessage { "", canonical, "", std::nullopt });
        if (!sent)
            return std::unexpected(ProviderFailure { sent.error().message });
        return std::move(sent->provider_response);
    };
    auto draft = generate_strategy(connection, organization_id, debtor_id, now, model, call_provider);
    if (!draft)
        return std::unexpected<AnalyzeError>(analyze_error::StoreFailure { context_error_debug(draft.error()) });

    auto record = create_recommendation(connection, organization_id, debtor_id, code, user_id, *draft, now);
    // A DbError keeps its own message and becomes a DatabaseFailure; the store's other errors
    // become a StoreFailure, so the two read differently in analyze_error_display.
    if (!record) {
        if (auto const* db = std::get_if<store_error::DbError>(&record.error()))
            return std::unexpected<AnalyzeError>(analyze_error::DatabaseFailure { db->message });
        return std::unexpected<AnalyzeError>(analyze_error::StoreFailure { store_error_debug(record.error()) });
    }
    return std::move(*record);
}

}
