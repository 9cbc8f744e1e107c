// copilot_commands: the AI copilot's commands: the AI connectors this device may use, one
// analysis of a debtor, the agent's decision on a recommendation, a debtor's recommendations with
// their delivery state, and the fact check of a draft while it is edited.
//
// analyze_debtor holds the connection across the provider call. Store, fact-validator and
// send-safety errors are replied in their debug form; the analysis's own errors in their display.
#include "app/commands/recommendation_view.h"
#include "app/ipc/command_templates.h"
#include "app/ipc/error_renderings.h"
#include "app/ipc/tables/copilot_tables.h"
#include "base/timestamps.h"
#include "copilot/analysis.h"
#include "copilot/fact_validation.h"
#include "copilot/recommendation_store.h"
#include "json/stored_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

namespace {

using Text = std::string const&;

constexpr std::array<std::string_view, 2> AI_CONNECTOR_CODES = { "gemini-ai", "openai-compatible" };
constexpr std::uint64_t RECOMMENDATION_LIST_LIMIT = 100;

// A code whose row cannot be read is left out, like one that is not enabled.
std::optional<CopilotProvider> enabled_ai_provider(
    Connection& db, std::string const& organization_id, std::string_view code)
{
    auto row = query_one(db,
        "SELECT tier, configuration FROM local_connectors WHERE organization_id = ?1 AND connector_code = ?2 AND "
        "status = 'ENABLED'",
        organization_id, code);
    if (!row || !*row)
        return std::nullopt;
    auto tier = (*row)->text(0);
    auto configuration = (*row)->text(1);
    if (!tier || !configuration)
        return std::nullopt;
    CopilotProvider provider { std::string(code), std::move(*tier), std::nullopt };
    auto parsed = from_stored_json(*configuration);  // depth-bounded; unreadable text is null
    if (parsed.is_object()) {
        auto model = parsed.find("model");
        if (model != parsed.end() && model->is_string())
            provider.model = model->get<std::string>();
    }
    return provider;
}

Result<RecommendationView> analyze_debtor(Connection& db, Text organization_id, Text user_id, Text debtor_id)
{
    auto selection = select_ai_connector(db, organization_id);
    if (!selection)
        return fail(analyze_error_display(analyze_error::NoAiConnector {}));
    auto adapter = build_ai_adapter(*selection);
    if (!adapter)
        return fail(analyze_error_display(adapter.error()));
    auto stored = run_copilot_analysis(db, organization_id, debtor_id, selection->model, **adapter, user_id, now_utc());
    if (!stored)
        return fail(analyze_error_display(stored.error()));
    // A fresh recommendation has no send attempt yet.
    return to_recommendation_view(*stored, std::nullopt, std::nullopt);
}

Result<std::nullptr_t> decide_recommendation(Connection& db, Text organization_id, Text id, Text decision)
{
    auto const now = now_utc();
    StoreResult<void> decided;
    if (decision == "accept")
        decided = accept_recommendation(db, organization_id, id, now);
    else if (decision == "reject")
        decided = reject_recommendation(db, organization_id, id, now);
    else
        return fail("unknown decision: " + decision);
    if (!decided)
        return fail(debug_form(decided.error()));
    return nullptr;
}

Result<std::vector<RecommendationView>> list_recommendations_for_debtor(
    Connection& db, Text organization_id, Text debtor_id)
{
    auto records = list_recommendations(db, organization_id, debtor_id, RECOMMENDATION_LIST_LIMIT);
    if (!records)
        return fail(debug_form(records.error()));
    std::vector<RecommendationView> views;
    views.reserve(records->size());
    for (auto const& record : *records) {
        // A look-up that fails only leaves its field empty.
        auto uncertain = find_uncertain_attempt_id(db, organization_id, record.id);
        auto delivered_by = find_delivery_connector_code(db, organization_id, record.id);
        views.push_back(to_recommendation_view(record, uncertain ? std::optional(std::move(*uncertain)) : std::nullopt,
            delivered_by ? std::optional(std::move(*delivered_by)) : std::nullopt));
    }
    return views;
}

Result<std::vector<FactClaim>> validate_draft_for_copilot(
    Connection& db, Text organization_id, Text debtor_id, std::optional<std::string> const& subject, Text body)
{
    auto claims = validate_draft_facts(db, organization_id, debtor_id, subject.value_or(""), body, 0);
    if (!claims)
        return fail(debug_form(claims.error()));
    return std::move(*claims);
}

}

void register_copilot_commands(Dispatcher& dispatcher)
{
    dispatcher.add("list_copilot_providers", org_connection_command(args(), [](Connection& db, Text organization_id) {
        std::vector<CopilotProvider> providers;
        for (auto code : AI_CONNECTOR_CODES) {
            if (auto provider = enabled_ai_provider(db, organization_id, code))
                providers.push_back(std::move(*provider));
        }
        return providers;
    }));
    // Both settings are read before the slot; the provider is called with the connection held.
    dispatcher.add("analyze_debtor", org_user_connection_command(args(text("debtorId")), analyze_debtor));
    // The decision word is checked only after the slot: a locked database answers first.
    dispatcher.add(
        "decide_recommendation", org_connection_command(args(text("id"), text("decision")), decide_recommendation));
    dispatcher.add("list_recommendations_for_debtor",
        org_connection_command(args(text("debtorId")), list_recommendations_for_debtor));
    dispatcher.add("validate_draft_for_copilot",
        org_connection_command(
            args(text("debtorId"), optional_text("subject"), text("body")), validate_draft_for_copilot));
}

}
