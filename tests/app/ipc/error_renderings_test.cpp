// The debug form of every error enumeration the commands reply, as one table: every variant,
// texts with quotes, backslashes, control characters, combining marks and broken UTF-8, and a
// debug form carried inside another one.
#include "app/ipc/error_renderings.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnu {
namespace {

using namespace std::string_literals;

// The rendered strings are made while the table is built, so the loop at the end only compares.
// The expected texts follow three shapes: a variant without fields is its bare name, a single
// unnamed text stands quoted in parentheses, and named fields stand in braces with their names.
// ContextDbError is the one to watch, as it renders as DbError and not by its type's name.
TEST(ErrorRenderings, every_variant_of_every_enumeration_has_its_debug_form)
{
    namespace se = send_safety_error;
    namespace st = store_error;
    // Used twice below: as a row of its own, and as the text carried by a send safety DbError. The
    // second rendering escapes the first one again, so the \" before full becomes \\\" and the
    // outer quotes become \".
    std::string const nested = debug_form(RecommendationStoreError { st::DbError { "disk \"full\"" } });
    struct Case {
        std::string rendered;
        std::string expected;
    };
    Case const cases[] = {
        // Recommendation store, in variant order.
        { debug_form(RecommendationStoreError { st::NotFound {} }), "NotFound" },
        { debug_form(RecommendationStoreError { st::Superseded { "r-2" } }), "Superseded(\"r-2\")" },
        { debug_form(RecommendationStoreError { st::Expired {} }), "Expired" },
        { debug_form(RecommendationStoreError {
              st::WrongStatus { RecommendationStatus::Accepted, RecommendationStatus::Pending } }),
            "WrongStatus { current: Accepted, expected: Pending }" },
        { debug_form(RecommendationStoreError {
              st::WrongStatus { RecommendationStatus::SendUncertain, RecommendationStatus::Rejected } }),
            "WrongStatus { current: SendUncertain, expected: Rejected }" },
        { debug_form(RecommendationStoreError {
              st::WrongStatus { RecommendationStatus::Sent, RecommendationStatus::Expired } }),
            "WrongStatus { current: Sent, expected: Expired }" },
        { nested, R"(DbError("disk \"full\""))" },

        // Send safety, in variant order.
        { debug_form(SendSafetyError { se::ContactLimitExceeded { 3, 24, 3 } }),
            "ContactLimitExceeded { limit: 3, window_hours: 24, current: 3 }" },
        { debug_form(SendSafetyError { se::ContactLimitExceeded { -1, 720, 0 } }),
            "ContactLimitExceeded { limit: -1, window_hours: 720, current: 0 }" },
        { debug_form(SendSafetyError { se::RecommendationNotAccepted {} }), "RecommendationNotAccepted" },
        { debug_form(SendSafetyError { se::RecommendationExpired {} }), "RecommendationExpired" },
        { debug_form(SendSafetyError { se::RecommendationSuperseded { "r\\9" } }),
            R"(RecommendationSuperseded("r\\9"))" },
        { debug_form(SendSafetyError { se::OptOut { ContactChannel::Email } }), "OptOut { channel: Email }" },
        { debug_form(SendSafetyError { se::OptOut { ContactChannel::Sms } }), "OptOut { channel: Sms }" },
        { debug_form(SendSafetyError { se::OptOut { ContactChannel::Voice } }), "OptOut { channel: Voice }" },
        { debug_form(SendSafetyError { se::ConnectorNotEnabled {} }), "ConnectorNotEnabled" },
        { debug_form(SendSafetyError { se::AttemptNotConfirmable {} }), "AttemptNotConfirmable" },
        { debug_form(SendSafetyError { se::AttemptNotFound {} }), "AttemptNotFound" },
        { debug_form(SendSafetyError { se::SnapshotMissing {} }), "SnapshotMissing" },
        { debug_form(SendSafetyError { se::SnapshotInvalid {} }), "SnapshotInvalid" },
        { debug_form(SendSafetyError { se::InconsistentFinalizedState { "a\"1" } }),
            R"(InconsistentFinalizedState { attempt_id: "a\"1" })" },
        { debug_form(SendSafetyError { se::DbError { nested } }), R"~(DbError("DbError(\"disk \\\"full\\\"\")"))~" },
        { debug_form(SendSafetyError { se::DbError { "line\nbreak\ttab\rcr"s + '\0' + "nul" } }),
            R"(DbError("line\nbreak\ttab\rcr\0nul"))" },

        // Fact validation and the context of an analysis.
        { debug_form(FactValidationError { "no such table: debts" }), R"(DbError("no such table: debts"))" },
        { debug_form(ContextError { ContextInvalid { "bad \"x\"" } }), R"(ContextInvalid("bad \"x\""))" },
        { debug_form(ContextError { ContextDbError { "locked\n" } }), R"(DbError("locked\n"))" },

        // Connector errors: record name, three fields, the response absent.
        { debug_form(ConnectorError { ConnectorErrorKind::LocalConfigurationError, "apiKey is empty", std::nullopt }),
            R"(ConnectorError { kind: LocalConfigurationError, message: "apiKey is empty", provider_response: None })" },
        { debug_form(ConnectorError { ConnectorErrorKind::TransportError, "a \"b\" \\ c", std::nullopt }),
            R"(ConnectorError { kind: TransportError, message: "a \"b\" \\ c", provider_response: None })" },

        // Characters that are not printable, combining marks and broken UTF-8; others unchanged.
        { debug_form(FactValidationError { "bell\x07 del\x7f e\xcc\x81 \xc3\xa9 \xff" }),
            R"(DbError("bell\u{7} del\u{7f} e\u{301} é \u{fffd}"))" },
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every variant whose text
    // has changed.
    for (auto const& c : cases)
        EXPECT_EQ(c.rendered, c.expected);
}

}
}
