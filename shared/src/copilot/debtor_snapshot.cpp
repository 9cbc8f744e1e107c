/*
 * Reduces a debtor's stored state to one canonical JSON text and hashes it. The debtor row, its
 * debts and its communications are read by separate queries, so these must see one state of the
 * database. The debts feed two parts: a cents total over the open ones in the main currency, and a
 * count per status over the whole list. Opt-out data that cannot be read becomes a marker in the
 * text, while an unusable amount or a failed read ends the call without a hash.
 */
#include "copilot/debtor_snapshot.h"

#include "base/hex.h"
#include "copilot/canonical_json.h"
#include "json/strict_json.h"

#include <sodium.h>

#include <cmath>
#include <map>

namespace tarnu {

namespace {

std::unexpected<RecommendationStoreError> db_error(std::string message)
{
    return std::unexpected<RecommendationStoreError>(store_error::DbError { std::move(message) });
}

struct SnapshotDebt {
    double amount;
    std::string currency;
    std::string status;
};

nlohmann::json malformed_opt_out() { return { { "_malformed", true } }; }

// Without an opt_out member the three flags are false; a null or other non-object opt_out gives
// the marker instead. A non-boolean member also gives the marker, even under an unknown name,
// while unknown boolean members are ignored.
nlohmann::json opt_out_flags(std::string_view data)
{
    auto parsed = parse_strict_json(data);
    if (!parsed || parsed->kind != StrictJson::Kind::Object)
        return malformed_opt_out();
    nlohmann::json flags = { { "email", false }, { "sms", false }, { "voice", false } };
    StrictJson const* opt_out = nullptr;
    for (auto const& member : parsed->members)
        if (member.key == "opt_out")
            opt_out = &member.value;  // a repeated member: the last one counts, as a JSON object reader keeps it
    if (!opt_out)
        return flags;
    if (opt_out->kind != StrictJson::Kind::Object)
        return malformed_opt_out();
    for (auto const& member : opt_out->members) {
        if (member.value.kind != StrictJson::Kind::Boolean)
            return malformed_opt_out();
        if (member.key == "email" || member.key == "sms" || member.key == "voice")
            flags[member.key] = member.value.boolean;
    }
    return flags;
}

}

StoreResult<std::string> debtor_snapshot_text(
    Connection& connection, std::string const& organization_id, std::string const& debtor_id)
{
    if (TRY(count(connection,
            "SELECT COUNT(*) FROM debtors WHERE id = ?1 AND organization_id = ?2 AND deleted != 'true'", debtor_id,
            organization_id))
        == 0)
        return std::unexpected<RecommendationStoreError>(store_error::NotFound {});

    std::vector<SnapshotDebt> debts;
    {
        // No ORDER BY is needed: the rows are just counted and summed, so their order cannot
        // change the text.
        auto statement = TRY(connection.prepare("SELECT amount, currency, status FROM debts WHERE debtor_id = ?1"));
        statement.bind(1, debtor_id);
        while (TRY(statement.step()))
            debts.push_back({ TRY(statement.optional_real(0)).value_or(0.0),
                TRY(statement.optional_text(1)).value_or("USD"), TRY(statement.optional_text(2)).value_or("ACTIVE") });
    }

    auto is_open = [](SnapshotDebt const& debt) { return debt.status != "PAID" && debt.status != "CANCELLED"; };
    std::map<std::string, std::int64_t> open_by_currency;  // byte order: the smallest text wins a tie
    for (auto const& debt : debts)
        if (is_open(debt))
            ++open_by_currency[debt.currency];
    std::int64_t cents_total = 0;
    if (!open_by_currency.empty()) {
        auto main = open_by_currency.begin();
        // The main currency has the most open debts, whatever their amounts. The strict comparison
        // keeps the earlier key on a tie: EUR 2 and USD 2 give EUR.
        for (auto at = open_by_currency.begin(); at != open_by_currency.end(); ++at)
            if (at->second > main->second)
                main = at;
        for (auto const& debt : debts) {
            if (!is_open(debt) || debt.currency != main->first)
                continue;
            // NaN compares false with any bound, so it needs its own test. The bound keeps the
            // cents within 1e14, which llround can return.
            if (!std::isfinite(debt.amount) || std::fabs(debt.amount) > 1e12)
                return db_error("debt amount outside supported range");
            // Rounding matters: 0.29 * 100 is slightly below 29 in binary, and a plain cast would
            // give 28.
            auto cents = static_cast<std::int64_t>(std::llround(debt.amount * 100));
            if (__builtin_add_overflow(cents_total, cents, &cents_total))
                return db_error("snapshot amount overflow");
        }
    }

    // Starts as an object so that a debtor without debts gives {} and not null.
    nlohmann::json status_counts = nlohmann::json::object();
    for (auto const& debt : debts)
        status_counts[debt.status] = status_counts.value(debt.status, 0) + 1;

    auto const communications
        = TRY(count(connection, "SELECT COUNT(*) FROM communications WHERE debtor_id = ?1", debtor_id));

    std::string data;
    {
        auto row = TRY(query_row(connection,
            "SELECT data FROM debtors WHERE id = ?1 AND organization_id = ?2 AND deleted != 'true'", debtor_id,
            organization_id));
        data = TRY(row.text_lenient(0));
    }

    // Renaming, adding or dropping a member changes the hash of unchanged debtors, so hashes
    // already stored would no longer match.
    nlohmann::json snapshot = {
        { "amount_cents_total", cents_total },
        { "communication_count", communications },
        { "debt_status_counts", status_counts },
        { "debtor_id", debtor_id },
        { "opt_out", opt_out_flags(data) },
    };
    auto text = to_jcs_string(snapshot);
    if (!text)
        return db_error("jcs failed: " + text.error());
    return std::move(*text);
}

StoreResult<std::string> build_debtor_snapshot(
    Connection& connection, std::string const& organization_id, std::string const& debtor_id)
{
    auto text = debtor_snapshot_text(connection, organization_id, debtor_id);
    if (!text)
        return std::unexpected(text.error());
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest {};
    crypto_hash_sha256(digest.data(), reinterpret_cast<unsigned char const*>(text->data()), text->size());
    return encode_hex(digest);
}

}
