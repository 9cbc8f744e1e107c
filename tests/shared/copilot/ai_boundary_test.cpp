/*
 * Checks the gate that turns the JSON text of an AI request into a validated record, and the
 * screen that looks for personal data in its texts. Most boundary cases take one valid request,
 * change it, and compare the result as debug text, so the path and wording of an error are fixed
 * along with its type. The gate works in stages: the text is parsed, its shape is walked, and its
 * values are read into typed fields. Later cases check the JSON written back from those fields.
 * The screen is also called directly with short texts, and with the built-in strategy prompts.
 */
#include "copilot/ai_boundary.h"

#include "copilot/strategy.h"

#include <gtest/gtest.h>

namespace tarnu {
namespace {

nlohmann::json valid_request()
{
    // Other tests depend on details of this text. The number 1024 must occur once, since one test
    // finds and replaces it, and the members that sort before paidCount fix the column in one
    // expected error: in the compact dump 215 characters precede that value, and its 19 digits end
    // at column 234.
    return nlohmann::json::parse(R"({
      "system_prompt": "Be brief.",
      "user_message": "Write the answer.",
      "model": "m-1",
      "request_options": {"temperature": 0.2, "max_output_tokens": 1024},
      "context": {
        "debtor": {"amountRange": "0-1000", "daysOverdueRange": "0"},
        "communicationHistory": {"totalCount": 3, "emailCount": 1, "smsCount": 1, "voiceCount": 1, "responseRateBand": "LOW"},
        "debts": {"totalCount": 1, "paidCount": 0, "overdueCount": 0},
        "indicators": {"paymentReliability": "POOR", "engagementLevel": "LOW", "communicationPreference": null}
      }
    })");
}

// Reduces a result to one string, "ok" or the error's debug form, so that a table can hold both
// outcomes in one column.
std::string outcome(std::string const& raw)
{
    auto result = validate_outbound_ai_request(raw);
    return result ? std::string("ok") : boundary_error_debug(result.error());
}

std::string outcome(nlohmann::json const& request) { return outcome(request.dump()); }

TEST(AiBoundary, every_violation_is_reported_with_its_path)
{
    // change edits a fresh copy of the valid request in place, so rows can't affect each other.
    struct Case {
        char const* name;
        std::function<void(nlohmann::json&)> change;
        std::string expected;
    };
    // Counts are checked for type only: 3.0 is refused, -1 passes. 2^63 is one above the signed
    // 64-bit maximum, so it passes the walk as an integer and fails in the typed read. Temperature
    // is compared after rounding to single precision, where the next value above 2 is about
    // 2.00000024: 2.0000001 rounds down to 2 and passes, 2.0000002 rounds up and is refused. Both
    // ends of the token range, 1 and 32768, are allowed. The model must be a string but is not
    // screened for personal data.
    Case const cases[] = {
        { "valid", [](auto&) {}, "ok" },
        { "not an object", [](auto& r) { r = nlohmann::json::array(); },
            R"(SchemaViolation { path: "", expected: "object" })" },
        { "extra top-level key",
            [](auto& r) {
                // Added in the order zeta, alpha, but the JSON object keeps its keys sorted, so
                // alpha is met first. Only that one is reported.
                r["zeta"] = 1;
                r["alpha"] = 1;
            },
            R"(UnknownKey("alpha"))" },
        { "missing model", [](auto& r) { r.erase("model"); },
            R"(SchemaViolation { path: "model", expected: "present" })" },
        { "missing prompt before context",
            [](auto& r) {
                // With both gone, the prompt is reported although context sorts before it, so
                // required members are looked for in a fixed order of their own.
                r.erase("context");
                r.erase("system_prompt");
            },
            R"(SchemaViolation { path: "system_prompt", expected: "present" })" },
        { "model a number", [](auto& r) { r["model"] = 5; },
            R"(SchemaViolation { path: "model", expected: "string" })" },
        { "context an array", [](auto& r) { r["context"] = nlohmann::json::array(); },
            R"(SchemaViolation { path: "context", expected: "object" })" },
        { "extra context key", [](auto& r) { r["context"]["extra"] = 1; }, R"(UnknownKey("context.extra"))" },
        { "extra debtor key", [](auto& r) { r["context"]["debtor"]["name"] = "Ann"; },
            R"(UnknownKey("context.debtor.name"))" },
        { "missing debts", [](auto& r) { r["context"].erase("debts"); },
            R"(SchemaViolation { path: "context.debts", expected: "present" })" },
        { "missing preference", [](auto& r) { r["context"]["indicators"].erase("communicationPreference"); },
            R"(SchemaViolation { path: "context.indicators.communicationPreference", expected: "present" })" },
        { "preference a number", [](auto& r) { r["context"]["indicators"]["communicationPreference"] = 1; },
            R"(SchemaViolation { path: "context.indicators.communicationPreference", expected: "string or null" })" },
        { "count as float", [](auto& r) { r["context"]["debts"]["paidCount"] = 3.0; },
            R"(SchemaViolation { path: "context.debts.paidCount", expected: "integer" })" },
        { "band a number", [](auto& r) { r["context"]["debtor"]["amountRange"] = 1; },
            R"(SchemaViolation { path: "context.debtor.amountRange", expected: "string" })" },
        { "negative count", [](auto& r) { r["context"]["debts"]["paidCount"] = -1; }, "ok" },
        { "count beyond 64 bits", [](auto& r) { r["context"]["debts"]["paidCount"] = std::uint64_t { 1 } << 63; },
            "Internal(\"internal: typed deserialization failed after walker passed: invalid type for field "
            "`paidCount`: "
            "expected i64, found integer 9223372036854775808 at line 1 column 234\")" },
        { "unknown option", [](auto& r) { r["request_options"]["top_p"] = 1; }, R"(UnknownOption("top_p"))" },
        { "temperature a string", [](auto& r) { r["request_options"]["temperature"] = "hot"; },
            R"(SchemaViolation { path: "request_options.temperature", expected: "number" })" },
        { "options null values",
            [](auto& r) {
                // A null option counts as not given, whereas null for a required string would be
                // the wrong type.
                r["request_options"] = { { "temperature", nullptr }, { "max_output_tokens", nullptr } };
            },
            "ok" },
        { "temperature 0", [](auto& r) { r["request_options"]["temperature"] = 0; }, "ok" },
        { "temperature 2", [](auto& r) { r["request_options"]["temperature"] = 2; }, "ok" },
        { "temperature rounds to 2", [](auto& r) { r["request_options"]["temperature"] = 2.0000001; }, "ok" },
        { "temperature above 2", [](auto& r) { r["request_options"]["temperature"] = 2.0000002; },
            R"(SchemaViolation { path: "request_options.temperature", expected: "temperature in [0.0, 2.0]" })" },
        { "temperature negative", [](auto& r) { r["request_options"]["temperature"] = -0.1; },
            R"(SchemaViolation { path: "request_options.temperature", expected: "temperature in [0.0, 2.0]" })" },
        { "tokens 1", [](auto& r) { r["request_options"]["max_output_tokens"] = 1; }, "ok" },
        { "tokens 32768", [](auto& r) { r["request_options"]["max_output_tokens"] = 32768; }, "ok" },
        { "tokens 0", [](auto& r) { r["request_options"]["max_output_tokens"] = 0; },
            R"(SchemaViolation { path: "request_options.max_output_tokens", expected: "max_output_tokens in [1, 32768]" })" },
        { "tokens 32769", [](auto& r) { r["request_options"]["max_output_tokens"] = 32769; },
            R"(SchemaViolation { path: "request_options.max_output_tokens", expected: "max_output_tokens in [1, 32768]" })" },
        { "personal data in the prompt", [](auto& r) { r["system_prompt"] = "Mail ann@example.com"; },
            R"(PersonalData { kind: "email", field: "system_prompt" })" },
        { "personal data in the message", [](auto& r) { r["user_message"] = "Owes $5"; },
            R"(PersonalData { kind: "currency", field: "user_message" })" },
        { "personal-looking model", [](auto& r) { r["model"] = "ann@example.com"; }, "ok" },
        { "empty texts",
            [](auto& r) {
                // Required means present and a string; an empty one is enough for all three.
                r["model"] = "";
                r["system_prompt"] = "";
                r["user_message"] = "";
            },
            "ok" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = valid_request();
        c.change(request);
        EXPECT_EQ(outcome(request), c.expected);
    }
}

TEST(AiBoundary, raw_text_that_is_not_one_json_value_is_refused)
{
    auto const not_json = R"(SchemaViolation { path: "", expected: "JSON" })";
    // The explicit std::string is needed: a bare literal converts equally well to a string and to
    // a JSON value, which makes the overloaded call ambiguous.
    EXPECT_EQ(outcome(std::string("")), not_json);
    EXPECT_EQ(outcome(valid_request().dump() + " x"), not_json);
    // These arrays are well-formed, so without a depth limit the error would be the expected
    // "object". The limit makes the parse itself fail first.
    EXPECT_EQ(outcome(std::string(300, '[') + std::string(300, ']')), not_json);
    // White space after the value is accepted, unlike the stray x above.
    EXPECT_EQ(outcome(valid_request().dump() + " \n"), "ok");
}

TEST(AiBoundary, token_counts_that_are_not_integers_pass_the_walk_but_fail_the_typed_read)
{
    // Both numbers lie within the allowed range, which is as far as the walk looks. The typed read
    // wants an integer, and 1024.0 fails it for being written as a float, even though its value is
    // whole.
    for (auto tokens : { "1.5", "1024.0" }) {
        SCOPED_TRACE(tokens);
        auto text = valid_request().dump();
        // The edit is made on the dumped text, so the number reaches the parser exactly as spelled
        // here.
        text.replace(text.find("1024"), 4, tokens);
        auto result = validate_outbound_ai_request(text);
        ASSERT_FALSE(result);
        // get_if gives null when the error is of another kind, and the assertion then prints what
        // it was before the message is read.
        auto const* internal = std::get_if<BoundaryInternal>(&result.error());
        ASSERT_NE(internal, nullptr) << boundary_error_debug(result.error());
        EXPECT_TRUE(internal->message.starts_with("internal: typed deserialization failed after walker passed: "));
    }
}

TEST(AiBoundary, options_are_written_from_their_typed_values)
{
    struct Case {
        nlohmann::json options;
        char const* expected;
    };
    // The text comes from the stored values and not from the input's spelling. 2.0000001 has
    // become 2 in single precision and is written without a decimal point. Negative zero is not
    // below 0.0, so it passes the range check and keeps its sign as -0. Options that were not
    // given are left out, down to {} for none.
    Case const cases[] = {
        { nlohmann::json::object(), "{}" },
        { { { "temperature", 0.2 }, { "max_output_tokens", 1024 } },
            R"({"max_output_tokens":1024,"temperature":0.2})" },
        { { { "temperature", 2.0000001 } }, R"({"temperature":2})" },
        { { { "temperature", -0.0 } }, R"({"temperature":-0})" },
        { { { "temperature", 1 } }, R"({"temperature":1})" },
        { { { "max_output_tokens", 7 } }, R"({"max_output_tokens":7})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        auto request = valid_request();
        request["request_options"] = c.options;
        auto result = validate_outbound_ai_request(request.dump());
        ASSERT_TRUE(result) << boundary_error_debug(result.error());
        EXPECT_EQ(result->options_json, c.expected);
    }
}

TEST(AiBoundary, the_canonical_text_rebuilds_the_context_and_orders_the_five_members)
{
    // Pretty-printed input with white space: the context's text is rebuilt from the typed record.
    auto request = valid_request();
    auto result = validate_outbound_ai_request(request.dump(2));
    ASSERT_TRUE(result) << boundary_error_debug(result.error());
    // Members are sorted at each level, so overdueCount comes before paidCount and totalCount
    // whatever order the sender used. The null preference is written out and not dropped.
    EXPECT_EQ(result->context_json,
        R"({"communicationHistory":{"emailCount":1,"responseRateBand":"LOW","smsCount":1,"totalCount":3,"voiceCount":1},)"
        R"("debtor":{"amountRange":"0-1000","daysOverdueRange":"0"},"debts":{"overdueCount":0,"paidCount":0,"totalCount":1},)"
        R"("indicators":{"communicationPreference":null,"engagementLevel":"LOW","paymentReliability":"POOR"}})");
    // Context and options are embedded as strings that contain JSON, not as nested objects, which
    // is why their quotes are escaped.
    auto text = canonical_request_json(*result);
    auto const expected_prefix = R"({"context_json":"{\"communicationHistory\":)";
    EXPECT_TRUE(text.starts_with(expected_prefix)) << text;
    // The two ends are enough to fix the order of the five members, since the context between them
    // was compared in full above.
    EXPECT_TRUE(text.ends_with(
        R"(,"model":"m-1","options_json":"{\"max_output_tokens\":1024,\"temperature\":0.2}","system_prompt":"Be brief.","user_message":"Write the answer."})"))
        << text;
}

TEST(PersonalDataScreen, each_kind_is_found_and_look_alikes_are_not)
{
    struct Case {
        std::string text;
        char const* kind;  // nullptr: clean
    };
    // An e-mail needs a name and a domain with a dot inside it, not at either end. INV- counts
    // even within a word, but only in capitals; # needs a letter or digit right after it. Two
    // hyphens make an invoice number from eight characters on, so ab-cd-e with seven passes. An
    // amount allows one space between sign or code and digit, not two. A phone number takes seven
    // digits, which separators may split but a letter may not. One 5 is a separate literal because
    // \xAC5 would be read as a single hex escape.
    Case const cases[] = {
        { "write to ann@example.com today", "email" },
        { "write to ann@example.com.", nullptr },
        { "@example.com", nullptr },
        { "ann@.example.com", nullptr },
        { "ann@example", nullptr },
        { "ann@", nullptr },
        { "a@b@c.d", "email" },
        { "ref INV-", "invoice" },
        { "xINV-9", "invoice" },
        { "inv-1001", nullptr },
        { "item #7", "invoice" },
        { "item #A", "invoice" },
        { "item # 7", nullptr },
        { "on 2024-01-15", "invoice" },
        { "ab-cd-e", nullptr },
        { "ab-cd-ef", "invoice" },
        { "well-to-do", "invoice" },  // eight letters and two hyphens
        { "up-to-date", "invoice" },
        { "long-standing", nullptr },
        { "$5", "currency" },
        { "$ 5", "currency" },
        { "\xE2\x82\xAC"
          "5",
            "currency" },
        { "\xC2\xA3 5", "currency" },
        { "USD5", "currency" },
        { "USD 5", "currency" },
        { "XUSD 5", "currency" },
        { "JPY9", "currency" },
        { "5$", nullptr },
        { "$  5", nullptr },
        { "usd 5", nullptr },
        { "+63 912 345 6789", "phone" },
        { "(02) 1234567", "phone" },
        { "call 123456 now", nullptr },
        { "1 2 3 4 5 6 7", "phone" },
        { "12345a67", nullptr },
        { "a plain sentence", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto found = screen_personal_data(c.text, "user_message");
        // Texts expected to pass end here, because found is then empty and the checks below would
        // dereference it.
        if (!c.kind) {
            EXPECT_FALSE(found) << found->kind;
            continue;
        }
        // A miss ends the whole test and not just this row, as ASSERT returns from the function.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->kind, c.kind);
        // The field is the caller's name for the text, handed back so that an error can say where
        // the match was.
        EXPECT_EQ(found->field, "user_message");
    }
}

// These built-in texts are sent through the same boundary, which would refuse them on a match. An
// everyday word is enough to cause one: adding "up-to-date" to either prompt would make it look
// like an invoice number.
TEST(PersonalDataScreen, the_strategy_prompts_are_clean)
{
    EXPECT_FALSE(screen_personal_data(STRATEGY_SYSTEM_PROMPT, "system_prompt"));
    EXPECT_FALSE(screen_personal_data(STRATEGY_USER_MESSAGE, "user_message"));
}

}
}
