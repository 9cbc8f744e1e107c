// analysis: one AI analysis of one debtor, the only road by which a debtor's figures reach an AI
// provider. Chooses the organization's enabled AI connector on this device ("gemini-ai" before
// "openai-compatible"), builds its adapter, checks the debtor, lets the strategy draft (the
// provider's answer or the fallback) and stores the draft as a new PENDING recommendation.
//
// A provider that fails or answers unusably does not fail the analysis: the fallback is stored.
// Runs on the caller's thread on the borrowed connection; the provider call blocks it.
#pragma once

#include "base/result.h"
#include "connectors/connector.h"
#include "connectors/provider_seams.h"
#include "copilot/recommendation_store.h"
#include "database/open.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarnu {

// The connector chosen for one analysis; dropped once the adapter is built.
struct AiConnectorSelection {
    std::string connector_code;  // "gemini-ai" or "openai-compatible"
    std::string model;           // the configuration's string member "model", else ""
    std::vector<std::uint8_t> credential_value;
    nlohmann::json configuration;  // JSON null when the stored text is not one JSON value
};

namespace analyze_error {
struct NoAiConnector { };
struct DebtorMissing { };
struct StoreFailure {
    std::string message;
};
struct DatabaseFailure {
    std::string message;
};
}
using AnalyzeError = std::variant<analyze_error::NoAiConnector, analyze_error::DebtorMissing,
    analyze_error::StoreFailure, analyze_error::DatabaseFailure>;
// A lower layer's text, returned by TRY, is a DatabaseFailure.
template <> struct TextErrorAs<AnalyzeError> {
    using type = analyze_error::DatabaseFailure;
};

// "no enabled AI connector on this device", "debtor not found", "store error: {}", "database error: {}"
std::string analyze_error_display(AnalyzeError const&);

// Never fails: a row that cannot be read, or any database problem, counts as no connector.
std::optional<AiConnectorSelection> select_ai_connector(Connection&, std::string const& organization_id);

// Through a fresh registry over `seams`. NoAiConnector for an unregistered code; a refused
// setting gives DatabaseFailure("adapter build: {Kind}: {message}"), the connector error's display text.
[[nodiscard]] std::expected<std::unique_ptr<ConnectorAdapter>, AnalyzeError> build_ai_adapter(
    AiConnectorSelection const&, ProviderSeams const& seams = installed_provider_seams());

// The stored recommendation, carrying the adapter's own connector code also for a fallback draft.
[[nodiscard]] std::expected<RecommendationRecord, AnalyzeError> run_copilot_analysis(Connection&,
    std::string const& organization_id, std::string const& debtor_id, std::string const& model,
    ConnectorAdapter& adapter, std::string const& user_id, UtcTime now);

}
