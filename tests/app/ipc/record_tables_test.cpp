/*
 * Holds the JSON that crosses the command boundary to exact values and texts in both directions.
 * Inwards, a text is parsed by the plain parser or by parse_ipc_json, the one the transports use,
 * and read_record turns it into a record or an error message. Outwards, to_reply or the
 * dispatcher's encode_outcome prepares a record or list, and write_reply_json makes the text that
 * is compared. Where two routes exist for the same job, the simpler one serves as the reference
 * for the other. The tests share no state, so their order does not matter.
 */
#include "app/commands/recommendation_view.h"
#include "app/ipc/command_templates.h"
#include "app/ipc/record_tables.h"
#include "base/timestamps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarnu {
namespace {

// The plain parser, for inputs on which both parsers should agree. Integers beyond 64 bits go
// through parse_ipc_json instead, because there the reader has to repeat their digits in its
// message.
Json parse(std::string_view text) { return Json::parse(text); }

// Reads with `reader` and gives the error text, or "" when the read succeeded.
template <typename Reader> std::string read_error(Reader reader, std::string_view text)
{
    auto result = reader(parse(text));
    // One string carries both outcomes, so a table row needs a single expected column. This works
    // because the rows that should fail name a full, non-empty message.
    return result ? std::string() : result.error();
}

// A caller sees one message per bad input, so the order in which the reader looks at things is
// part of what is fixed here. In the object form the members present are read first, in byte order
// of their keys, and a missing field is reported only when all of those were good. In the array
// form the elements are read by position.
TEST(IpcRecordReaders, report_the_first_failure_with_what_was_met_and_what_was_expected)
{
    struct Case {
        char const* name;
        // The readers return different record types, so each is wrapped into a function from text
        // to error text; that gives all rows one pointer type.
        std::string (*read)(std::string_view);
        char const* input;
        char const* expected;  // "" = read succeeds
    };
    // The unary plus turns the lambda into a plain function pointer, which works only while it
    // captures nothing.
    auto debt = +[](std::string_view t) { return read_error(read_record<DebtInput>, t); };
    // For a debtor, data must be present but may be null, while email and phone may be left out of
    // the object form altogether. The array form has no way to leave one out, so all five
    // positions must be there.
    auto debtor = +[](std::string_view t) { return read_error(read_record<DebtorInput>, t); };
    auto communication = +[](std::string_view t) { return read_error(read_record<CommunicationInput>, t); };
    // The rows use the array form with nine elements, where the file's bytes are the fourth. A
    // number outside 0 to 255 is an invalid value, while a fraction or a Base64 text is an invalid
    // type.
    auto document = +[](std::string_view t) { return read_error(read_record<DocumentInput>, t); };
    auto calendar = +[](std::string_view t) { return read_error(read_record<CalendarEventInput>, t); };
    // With three required strings this is a handy record for lengths: too short an array names the
    // count it needs, too long a one only asks for fewer elements.
    auto relation = +[](std::string_view t) { return read_error(read_record<DebtorRelationInput>, t); };
    auto action = +[](std::string_view t) { return read_error(read_record<ActionInput>, t); };
    auto send = +[](std::string_view t) { return read_error(read_record<SendRecommendationInput>, t); };

    // An invalid type means the wrong kind of JSON value, an invalid value an integer out of
    // range: 30.0 is refused for an integer field although it is whole, and 9223372036854775808 is
    // one more than an i64 can hold. With currency 5 and amount "x" the message is about amount,
    // because it sorts before currency, whatever their order in the text. With currency 5 and no
    // amount it is about currency, because members are read before absences are reported.
    Case const cases[] = {
        { "unknown keys are passed over", debt, R"({"debtor_id":"d","amount":1,"notes":{"x":[1]}})", "" },
        { "a key differing in case counts as absent", debt, R"({"debtor_id":"d","Amount":1})",
            "missing field `amount`" },
        { "amount as digits", debt, R"({"debtor_id":"d","amount":"100"})",
            "invalid type: string \"100\", expected f64" },
        { "amount null", debt, R"({"debtor_id":"d","amount":null})", "invalid type: null, expected f64" },
        { "first failing key in byte order wins", debt, R"({"debtor_id":"d","currency":5,"amount":"x"})",
            "invalid type: string \"x\", expected f64" },
        { "a failing member beats a missing field", debt, R"({"debtor_id":"d","currency":5})",
            "invalid type: integer `5`, expected a string" },
        { "debt array form", debt, R"(["d",1,null,null,null,null,null])", "" },
        { "duration 30.0", communication, R"({"debtor_id":"d","type":"CALL","direction":"INBOUND","duration":30.0})",
            "invalid type: floating point `30.0`, expected i64" },
        { "duration 2^63", communication,
            R"({"debtor_id":"d","type":"CALL","direction":"INBOUND","duration":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64" },
        { "duration -5", communication, R"({"debtor_id":"d","type":"CALL","direction":"INBOUND","duration":-5})", "" },
        { "byte 256", document, R"(["e","debtor","f.txt",[0,256],"text/plain","other",null,null,null])",
            "invalid value: integer `256`, expected u8" },
        { "byte -1", document, R"(["e","debtor","f.txt",[-1],"text/plain","other",null,null,null])",
            "invalid value: integer `-1`, expected u8" },
        { "byte 1.5", document, R"(["e","debtor","f.txt",[1.5],"text/plain","other",null,null,null])",
            "invalid type: floating point `1.5`, expected u8" },
        { "bytes as Base64", document, R"(["e","debtor","f.txt","AAE=","text/plain","other",null,null,null])",
            "invalid type: string \"AAE=\", expected a sequence" },
        { "debtor without data", debtor, R"({"name":"a","surname":"b","email":null,"phone":null})",
            "missing field `data`" },
        { "debtor with data null", debtor, R"({"name":"a","surname":"b","data":null})", "" },
        { "debtor array with null name", debtor, R"([null,"b",null,null,{}])",
            "invalid type: null, expected a string" },
        { "debtor array without data", debtor, R"(["a","b",null,null])",
            "invalid length 4, expected struct DebtorInput with 5 elements" },
        { "all_day 1", calendar, R"({"title":"t","start_date":"s","end_date":"e","all_day":1})",
            "invalid type: integer `1`, expected a boolean" },
        { "relation of three strings", relation, R"(["a","b","GUARANTOR"])", "" },
        { "relation of two strings", relation, R"(["a","b"])",
            "invalid length 2, expected struct DebtorRelationInput with 3 elements" },
        { "relation of four strings", relation, R"(["a","b","c","d"])",
            "invalid length 4, expected fewer elements in array" },
        { "empty relation array", relation, R"([])",
            "invalid length 0, expected struct DebtorRelationInput with 3 elements" },
        { "empty relation object", relation, R"({})", "missing field `debtor_id`" },
        { "a null input", action, R"(null)", "invalid type: null, expected struct ActionInput" },
        { "a string input", action, R"("x")", "invalid type: string \"x\", expected struct ActionInput" },
        { "a number input", send, R"(5)", "invalid type: integer `5`, expected struct SendRecommendationInput" },
        { "a boolean input", send, R"(true)", "invalid type: boolean `true`, expected struct SendRecommendationInput" },
        { "send without draft", send, R"({"recommendation_id":"r","connector_code":"c","to":"t"})",
            "missing field `draft_body`" },
        { "wrong element kind in array form stops there", action, R"(["d",7])",
            "invalid type: integer `7`, expected a string" },
    };
    for (auto const& c : cases) {
        // Many rows expect the same empty string, so the name is what tells a failing row from its
        // neighbours.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(c.input), c.expected);
    }
}

// The table above checks messages only; this test checks that each value lands in the right
// member, from objects by key and from arrays by position.
TEST(IpcRecordReaders, hold_the_values_of_both_forms)
{
    // Only the two required keys are given, so the optional members must come out empty. A whole
    // number is accepted for the floating point amount, though the reverse is refused for
    // integers.
    auto debt = read_record<DebtInput>(parse(R"({"debtor_id":"d1","amount":100})"));
    // A failed read holds no value, so the test has to stop here before the members are looked at;
    // the same goes for the other records below.
    ASSERT_TRUE(debt) << debt.error();
    EXPECT_EQ(debt->debtor_id, "d1");
    EXPECT_EQ(debt->amount, 100.0);
    EXPECT_FALSE(debt->currency);
    EXPECT_FALSE(debt->data);

    // An empty name and the blanks around S are kept, neither trimmed nor refused. A null email
    // becomes an empty optional, while a null data stays a JSON null.
    auto debtor = read_record<DebtorInput>(parse(R"({"name":"","surname":" S ","email":null,"data":null})"));
    ASSERT_TRUE(debtor) << debtor.error();
    EXPECT_EQ(debtor->name, "");
    EXPECT_EQ(debtor->surname, " S ");
    EXPECT_FALSE(debtor->email);
    EXPECT_TRUE(debtor->data.is_null());

    // The positions are debtor_id, type, direction, content, duration and data.
    auto communication = read_record<CommunicationInput>(parse(R"(["d","NOTE","OUTBOUND","hi",-5,{"k":1}])"));
    ASSERT_TRUE(communication) << communication.error();
    EXPECT_EQ(communication->duration, -5);
    EXPECT_EQ(communication->content, "hi");
    ASSERT_TRUE(communication->data);
    EXPECT_EQ((*communication->data)["k"], 1);

    auto calendar
        = read_record<CalendarEventInput>(parse(R"({"title":"t","start_date":"a","end_date":"b","all_day":true})"));
    ASSERT_TRUE(calendar) << calendar.error();
    EXPECT_EQ(calendar->all_day, true);
    EXPECT_FALSE(calendar->debtor_id);

    auto document = read_record<DocumentInput>(parse(
        R"({"entity_id":"e","entity_type":"debtor","file_name":"a.pdf","file_content":[0,255],"file_type":"application/pdf","category":"other","is_primary":false})"));
    ASSERT_TRUE(document) << document.error();
    // 0 and 255 are the two ends of the range a byte may have.
    EXPECT_EQ(document->file_content, (std::vector<std::uint8_t> { 0, 255 }));
    // This member may also be null, as the array below shows, so comparing with false checks that
    // a given false is not taken for an absent value.
    EXPECT_EQ(document->is_primary, false);
    EXPECT_FALSE(document->uploaded_by);

    // An empty array is a valid file of no bytes, not a missing field.
    auto empty = read_record<DocumentInput>(parse(R"(["e","debtor","a",[],"t","other",null,null,null])"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->file_content.empty());

    auto send = read_record<SendRecommendationInput>(parse(R"(["r","resend-email","a@b.c",null,"body"])"));
    ASSERT_TRUE(send) << send.error();
    EXPECT_FALSE(send->subject);
    EXPECT_EQ(send->draft_body, "body");
}

// An integer too large for 64 bits must still be called an integer and be quoted digit for digit,
// not turned into a rounded floating point number. That takes parse_ipc_json and the readers
// together, so these rows go through the same parser as real requests.
TEST(IpcRecordReaders, call_integers_beyond_sixty_four_bits_invalid_values_as_the_transports_parse_them)
{
    struct Case {
        char const* name;
        std::string (*read)(std::string_view);
        char const* input;
        char const* expected;  // "" = read succeeds
    };
    // These wrappers repeat what read_error does, because that helper parses with the plain
    // parser.
    auto communication = +[](std::string_view t) {
        auto r = read_record<CommunicationInput>(parse_ipc_json(t));
        return r ? std::string() : r.error();
    };
    auto document = +[](std::string_view t) {
        auto r = read_record<DocumentInput>(parse_ipc_json(t));
        return r ? std::string() : r.error();
    };
    auto debt = +[](std::string_view t) {
        auto r = read_record<DebtInput>(parse_ipc_json(t));
        return r ? std::string() : r.error();
    };
    // The limits are tried from both sides: -9223372036854775808 is the smallest i64 and is read,
    // one less is refused. 18446744073709551616 is one more than the largest unsigned 64-bit
    // number. What decides between integer and float is the spelling, so 1e19 is a float although
    // it is whole. The same number is an invalid value for an integer field, an invalid type for a
    // text, and acceptable for an amount.
    Case const cases[] = {
        { "duration 2^64", communication, R"(["d","CALL","INBOUND",null,18446744073709551616,null])",
            "invalid value: integer `18446744073709551616`, expected i64" },
        { "duration -2^63 - 1", communication, R"(["d","CALL","INBOUND",null,-9223372036854775809,null])",
            "invalid value: integer `-9223372036854775809`, expected i64" },
        { "duration -2^63", communication, R"(["d","CALL","INBOUND",null,-9223372036854775808,null])", "" },
        { "duration 1e19 is still a float", communication, R"(["d","CALL","INBOUND",null,1e19,null])",
            "invalid type: floating point `1e19`, expected i64" },
        { "a byte of 2^64", document, R"(["e","debtor","f",[1,18446744073709551616],"t","other",null,null,null])",
            "invalid value: integer `18446744073709551616`, expected u8" },
        { "a text of 2^64", debt, R"([18446744073709551616,1,null,null,null,null,null])",
            "invalid type: integer `18446744073709551616`, expected a string" },
        { "an amount of 2^64 is a number", debt, R"(["d",18446744073709551616,null,null,null,null,null])", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(c.input), c.expected);
    }

    // In free-form data such a number is kept as the number it reads as.
    auto debt_input = read_record<DebtInput>(
        parse_ipc_json(R"({"debtor_id":"d","amount":18446744073709551616,"data":{"n":[18446744073709551616]}})"));
    ASSERT_TRUE(debt_input) << debt_input.error();
    // 2^64 is a power of two, so a double holds it exactly and the comparison needs no tolerance.
    EXPECT_EQ(debt_input->amount, 18446744073709551616.0);
    // The expected tree comes from the plain parser, so anything parse_ipc_json left behind in
    // free-form data would show up as a difference.
    EXPECT_EQ(*debt_input->data, parse(R"({"n":[18446744073709551616]})"));
}

// parse_ipc_json treats the arrays under file_content specially, so the plain parser is the
// reference: for each request both must lead the reader to the same record or to the same message.
TEST(IpcRequestParser, reads_uploads_like_the_plain_parser_and_keeps_other_arrays_as_sent)
{
    // Whole requests as the transports receive them.
    char const* requests[] = {
        R"({"cmd":"upload_document","args":{"input":{"entity_id":"e","entity_type":"debtor","file_name":"a","file_content":[0, 7,255],"file_type":"t","category":"other"}}})",
        R"({"cmd":"upload_document","args":{"input":["e","debtor","a",[],"t","other",null,null,null]}})",
        R"({"cmd":"upload_document","args":{"input":{"file_content":[1,256],"entity_id":"e","entity_type":"d","file_name":"a","file_type":"t","category":"c"}}})",
        R"({"cmd":"upload_document","args":{"input":{"file_content":[1,-2],"entity_id":"e","entity_type":"d","file_name":"a","file_type":"t","category":"c"}}})",
        R"({"cmd":"upload_document","args":{"input":{"file_content":"file_content","entity_id":"e","entity_type":"d","file_name":"a","file_type":"t","category":"c"}}})",
        R"({"cmd":"upload_document","args":{"input":{"file_name":"file_content","file_content":[3],"entity_id":"e","entity_type":"d","file_type":"t","category":"c"}}})",
    };
    // The requests put the key in the middle and in front, use its name as a value, both under the
    // key itself and just before it, and include the array form, where the key does not occur at
    // all. Bytes of 256 and -2 must fail with the message the plain route gives.
    for (auto const* text : requests) {
        SCOPED_TRACE(text);
        auto fast = parse_ipc_json(text);
        auto plain = Json::parse(text);
        ASSERT_FALSE(fast.is_discarded());
        auto from_fast = read_record<DocumentInput>(fast["args"]["input"]);
        auto from_plain = read_record<DocumentInput>(plain["args"]["input"]);
        // Once both are known to have succeeded or failed together, testing one of them is enough
        // below, and neither a value nor an error is taken from a result that lacks it.
        ASSERT_EQ(from_fast.has_value(), from_plain.has_value());
        if (!from_plain) {
            EXPECT_EQ(from_fast.error(), from_plain.error());
            continue;
        }
        EXPECT_EQ(from_fast->file_content, from_plain->file_content);
        EXPECT_EQ(from_fast->file_name, from_plain->file_name);
    }

    // Free-form data that happens to hold such a key is stored as it was sent.
    auto debtor = read_record<DebtorInput>(
        parse_ipc_json(R"({"name":"a","surname":"b","data":{"x":[{"file_content":[1,2]}]}})"));
    ASSERT_TRUE(debtor) << debtor.error();
    // Here the key sits inside a debtor's data, where no byte reader will ever ask for it, so the
    // array has to be an ordinary one again.
    EXPECT_EQ(debtor->data, parse(R"({"x":[{"file_content":[1,2]}]})"));

    // A text that is not JSON is a discarded value, as with the plain parser.
    EXPECT_TRUE(parse_ipc_json(R"({"file_content":[1,2],)").is_discarded());
    EXPECT_TRUE(parse_ipc_json("").is_discarded());
    // A string that looks like the parser's own placeholder stays a string.
    auto tricky = parse_ipc_json(R"({"a":"\u0000file_content:0:0","file_content":[5]})");
    // The same object also has a real byte array, so the look-alike is read while the parser has
    // one to deal with. Only the kind is checked.
    ASSERT_TRUE(tricky["a"].is_string());
}

TEST(IpcReplyWriter, writes_numbers_in_their_shortest_plain_or_exponent_form)
{
    struct Case {
        double value;
        char const* expected;
    };
    // The rows stand on both sides of each switch between the forms: 9999999999999998 is the last
    // double below 1e16 and is written plainly, 1e16 is not; 0.00001 is plain, 0.000001 becomes
    // 1e-6. JSON has no NaN or infinity, so these are written as null.
    Case const cases[] = {
        { 100, "100.0" },
        { 0.1, "0.1" },
        { 1e16, "1e16" },
        { 0.00001, "0.00001" },
        { 1.5e-7, "1.5e-7" },
        { 1.2345e20, "1.2345e20" },
        { -2.5, "-2.5" },
        { 0, "0.0" },
        { 123456.789, "123456.789" },
        { 9999999999999998, "9999999999999998.0" },
        { 0.000001, "1e-6" },
        { -1e300, "-1e300" },
        { std::nan(""), "null" },
        { std::numeric_limits<double>::infinity(), "null" },
        { -std::numeric_limits<double>::infinity(), "null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(write_reply_json(float_reply(c.value)), c.expected);
    }
}

TEST(IpcReplyWriter, escapes_only_quotes_backslashes_and_control_characters)
{
    EXPECT_EQ(
        write_reply_json(OrderedJson("a\nb\"c\\d\x01\t\b\f\r/é\x7f")), "\"a\\nb\\\"c\\\\d\\u0001\\t\\b\\f\\r/é\x7f\"");
    // A byte that is not UTF-8 does not make the reply unreadable.
    EXPECT_EQ(write_reply_json(OrderedJson(std::string("a\xff"
                                                       "b"))),
        "\"a\xEF\xBF\xBD"
        "b\"");
}

// An absent optional is written as null and never dropped, so the page finds the same keys in
// every reply of a kind. The records are filled by position, so moving a member in its struct
// affects these initialisers too.
TEST(IpcReplyWriter, writes_records_with_every_field_in_declaration_order)
{
    // Two orders meet in one text: the record's own keys stand as declared, while the keys inside
    // data are sorted at each level, so b, a goes out as a, b and d, c as c, d.
    Debtor debtor { "id1", "org", "Ann", "Lee", std::nullopt, std::nullopt, parse(R"({"b":1,"a":{"d":2,"c":[1.5,3]}})"),
        "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z" };
    EXPECT_EQ(write_reply_json(to_reply(debtor)),
        R"({"id":"id1","organization_id":"org","name":"Ann","surname":"Lee","email":null,"phone":null,)"
        R"("data":{"a":{"c":[1.5,3],"d":2},"b":1},"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z"})");

    // The amount is a double and goes out as 100.0, whereas integer fields such as a duration of
    // 30 get no fraction.
    Debt debt { "x", "d", 100, "USD", "ACTIVE", std::nullopt, "desc", Json::object(), "c", "u" };
    EXPECT_EQ(write_reply_json(to_reply(debt)),
        R"({"id":"x","debtor_id":"d","amount":100.0,"currency":"USD","status":"ACTIVE","due_date":null,)"
        R"("description":"desc","data":{},"created_at":"c","updated_at":"u"})");

    // A total that is not a number must not break the reply, so it becomes null like any other
    // such double.
    EXPECT_EQ(write_reply_json(to_reply(DebtTotal { "d", "EUR", std::nan("") })),
        R"({"debtor_id":"d","currency":"EUR","total_amount":null})");
    // Bytes go out as an array of numbers, the same form in which uploads come in.
    EXPECT_EQ(write_reply_json(to_reply(DebtorPhoto { { 1, 2, 255 }, "image/png" })),
        R"({"bytes":[1,2,255],"mime":"image/png"})");

    // The empty content and the JSON null in data look the same in the text.
    Communication communication { "c", "d", "CALL", "INBOUND", std::nullopt, 30, "u", Json(nullptr), "t" };
    EXPECT_EQ(write_reply_json(to_reply(communication)),
        R"({"id":"c","debtor_id":"d","type":"CALL","direction":"INBOUND","content":null,"duration":30,)"
        R"("created_by":"u","data":null,"created_at":"t"})");

    Document document { "i", "e", "debtor", "a.pdf", "/p/a.pdf", "application/pdf", 12, "other", std::nullopt, "me",
        true, "t" };
    EXPECT_EQ(write_reply_json(to_reply(document)),
        R"({"id":"i","entity_id":"e","entity_type":"debtor","file_name":"a.pdf","file_path":"/p/a.pdf",)"
        R"("file_type":"application/pdf","file_size":12,"category":"other","description":null,"uploaded_by":"me",)"
        R"("is_primary":true,"created_at":"t"})");

    ActionWithDebtor action { "a", "d", "N", "S", "CALL", "PENDING", std::nullopt, "2024-05-01", std::nullopt,
        Json::object(), "c", "u" };
    EXPECT_EQ(write_reply_json(to_reply(action)),
        R"({"id":"a","debtor_id":"d","debtor_name":"N","debtor_surname":"S","type":"CALL","status":"PENDING",)"
        R"("assigned_to":null,"due_date":"2024-05-01","description":null,"data":{},"created_at":"c","updated_at":"u"})");

    CalendarEvent event { "e", "o", "T", std::nullopt, "s", "f", false, "MANUAL", std::nullopt, Json::object(), "c",
        "u" };
    EXPECT_EQ(write_reply_json(to_reply(event)),
        R"({"id":"e","organization_id":"o","title":"T","description":null,"start_date":"s","end_date":"f",)"
        R"("all_day":false,"event_type":"MANUAL","debtor_id":null,"data":{},"created_at":"c","updated_at":"u"})");

    EXPECT_EQ(write_reply_json(to_reply(UpcomingPayment { "p", "d", "N", "S", 0.1, "USD", "ACTIVE", "2024" })),
        R"({"debt_id":"p","debtor_id":"d","debtor_name":"N","debtor_surname":"S","amount":0.1,"currency":"USD","status":"ACTIVE","due_date":"2024"})");
    EXPECT_EQ(write_reply_json(to_reply(UpcomingFollowup { "a", "d", "N", "S", "CALL", "PENDING", "2024" })),
        R"({"action_id":"a","debtor_id":"d","debtor_name":"N","debtor_surname":"S","type":"CALL","status":"PENDING","due_date":"2024"})");

    DebtorRelation relation { "r", "o", "d", "g", "GUARANTOR", "c", "N", "S", std::nullopt, "1", "GUARANTOR" };
    EXPECT_EQ(write_reply_json(to_reply(relation)),
        R"({"id":"r","organization_id":"o","debtor_id":"d","related_debtor_id":"g","relation_type":"GUARANTOR",)"
        R"("created_at":"c","related_name":"N","related_surname":"S","related_email":null,"related_phone":"1","related_role":"GUARANTOR"})");

    // The configuration is a text that happens to hold JSON, so it goes out as a string with its
    // quotes escaped, unlike the data fields, which are written as JSON values.
    EXPECT_EQ(
        write_reply_json(to_reply(LocalConnector { "gemini-ai", "AI", "ENABLED", R"({"model":"m"})", "dev", "u" })),
        R"({"connector_code":"gemini-ai","tier":"AI","status":"ENABLED","configuration":"{\"model\":\"m\"}","source_device_id":"dev","updated_at":"u"})");
    EXPECT_EQ(write_reply_json(to_reply(FactClaim { ClaimType::DollarAmount, ClaimSource::Body, 3, 9, "$10.00",
                  VerificationKind::Unverifiable, std::nullopt, 0 })),
        R"({"claim_type":"DollarAmount","source":"Body","span_start":3,"span_end":9,"matched_text":"$10.00",)"
        R"("verification_kind":"Unverifiable","db_value":null,"draft_id":0})");
    EXPECT_EQ(write_reply_json(to_reply(SendAttemptOutcome { std::nullopt, "a", true, "timeout" })),
        R"({"communication_id":null,"attempt_id":"a","uncertain":true,"failure_reason":"timeout"})");
    EXPECT_EQ(write_reply_json(to_reply(SendAttemptRef { "c", "a" })), R"({"communication_id":"c","attempt_id":"a"})");
    // The provider's response is embedded as JSON, so its keys are sorted like those in data: z, y
    // goes out as y, z.
    EXPECT_EQ(write_reply_json(to_reply(ConnectorSendResult { true, "m", std::nullopt, parse(R"({"z":1,"y":2})") })),
        R"({"success":true,"provider_message_id":"m","provider_status":null,"provider_response":{"y":2,"z":1}})");
    EXPECT_EQ(write_reply_json(to_reply(CopilotProvider { "openai-compatible", "AI", std::nullopt })),
        R"({"connector_code":"openai-compatible","tier":"AI","model":null})");
    EXPECT_EQ(
        write_reply_json(to_reply(RelationRole { "d", "PLEDGER" })), R"({"debtor_id":"d","relation_type":"PLEDGER"})");
}

// Two spellings are in use: source and status have codes of their own, AI and SEND_UNCERTAIN,
// while channel, priority, tone and timing go out under their variant names.
TEST(IpcReplyWriter, writes_the_recommendation_enumerations_by_their_variant_names)
{
    // Members not set here show the defaults in the reply: channel Email, no risk flags, and null
    // for the subject, rationale, decision time and successor.
    RecommendationRecord record;
    record.id = "r";
    record.organization_id = "o";
    record.debtor_id = "d";
    record.ai_connector_code = "gemini-ai";
    record.created_by = "u";
    record.source = RecommendationSource::Ai;
    record.priority = Priority::High;
    record.tone = Tone::FinalNotice;
    record.timing = Timing::Within24Hours;
    record.draft_body = "b";
    record.prompt_version = "v1";
    record.status = RecommendationStatus::SendUncertain;
    // The time is kept as a point in time, not as text: it is given with Z and written with
    // +00:00.
    record.created_at = *parse_rfc3339("2024-01-01T00:00:00Z");
    record.snapshot_hash = std::string(64, 'a');
    // The second argument ends up as uncertain_attempt_id and the third as
    // delivery_connector_code.
    EXPECT_EQ(write_reply_json(to_reply(to_recommendation_view(record, "att", std::nullopt))),
        R"({"id":"r","organization_id":"o","debtor_id":"d","ai_connector_code":"gemini-ai","created_by":"u","source":"AI",)"
        R"("channel":"Email","priority":"High","tone":"FinalNotice","timing":"Within24Hours","draft_subject":null,)"
        R"("draft_body":"b","rationale":null,"risk_flags":[],"prompt_version":"v1","status":"SEND_UNCERTAIN",)"
        R"("created_at":"2024-01-01T00:00:00+00:00","decided_at":null,"superseded_by":null,"snapshot_hash":")"
            + std::string(64, 'a') + R"(","uncertain_attempt_id":"att","delivery_connector_code":null})");
}

TEST(IpcReplyWriter, writes_lists_and_plain_values_through_the_dispatcher_encoding)
{
    std::vector<RelationRole> roles { { "a", "GUARANTOR" }, { "b", "PLEDGER" } };
    EXPECT_EQ(write_reply_json(to_reply(roles)),
        R"([{"debtor_id":"a","relation_type":"GUARANTOR"},{"debtor_id":"b","relation_type":"PLEDGER"}])");
    // An empty list stays an array, so a caller can loop over it without a check for null.
    EXPECT_EQ(write_reply_json(to_reply(std::vector<Debt> {})), "[]");
    EXPECT_EQ(write_reply_json(bytes_reply(std::vector<std::uint8_t> { 0, 16, 255 })), "[0,16,255]");
    EXPECT_EQ(write_reply_json(optional_text_reply(std::nullopt)), "null");
    EXPECT_EQ(write_reply_json(OrderedJson(std::int64_t { -3 })), "-3");
}

// The dispatcher's route for lists must give the same characters as building each record with
// to_reply, so a change to how a field is written has to reach both.
TEST(IpcReplyWriter, writes_lists_straight_to_text_exactly_as_through_the_tree)
{
    // The values are picked for where two writers could drift apart: nested and unsorted keys, a
    // control character, a fraction, a negative number, line breaks and quotes in plain fields,
    // and a data of null.
    std::vector<Debtor> debtors {
        { "id1", "org", "Ann", "Lee", std::nullopt, "1", parse(R"({"b":[1,2.5,{"z":null,"y":"\u0001é"}],"a":-3})"), "c",
            "u" },
        { "id2", "org", "Bo\n", "\"Q\"", "a@b", std::nullopt, Json(nullptr), "c", "u" },
    };
    // These add the exponent form and a NaN amount.
    std::vector<Debt> debts { { "x", "d", 1e16, "USD", "ACTIVE", std::nullopt, "d", Json::object(), "c", "u" },
        { "y", "d", std::nan(""), "EUR", "PAID", "2024", std::nullopt, parse(R"({"n":1})"), "c", "u" } };
    std::vector<DebtorPhoto> photos { { { 0, 255 }, "image/png" } };
    auto through_dispatcher = [](auto const& list) {
        // decltype(list) is a const reference here, so decay_t is needed to get the plain vector
        // type that Result carries.
        auto reply = encode_outcome([&]() -> Result<std::decay_t<decltype(list)>> { return list; });
        EXPECT_TRUE(reply);
        return write_reply_json(*reply);
    };
    EXPECT_EQ(through_dispatcher(debtors), write_reply_json(to_reply(debtors)));
    EXPECT_EQ(through_dispatcher(debts), write_reply_json(to_reply(debts)));
    EXPECT_EQ(through_dispatcher(photos), write_reply_json(to_reply(photos)));
    // Compared with a literal, as the empty list has no records that could show a difference.
    EXPECT_EQ(through_dispatcher(std::vector<Debt> {}), "[]");
}

// Copying a stored text into the reply is right only if it already looks as the writer would have
// written it. The second text has blanks, unsorted keys and numbers such as 1E2, the third a
// doubled key and needless escapes, so both must come out in the writer's form.
TEST(IpcReplyWriter, writes_stored_data_text_exactly_as_the_value_it_parses_to)
{
    // Stored text in the writers' own form, as a peer or an older version might have written
    // it, and text that does not read back.
    char const* const stored[] = {
        R"({"address":{"city":"S","zip":"1"},"debts":[{"amount":10.25,"id":"x"}],"score":7})",
        R"({ "b" : 1, "a" : [ 1E2, 1e+16, 1e-05, 0.10 ] })",
        R"({"a":1,"a":2,"\u00e9":"\/"})",
        "[18446744073709551616,-0]",
        "{\"bad\":\"\xff\"}",
        "not json",
    };
    std::vector<Debtor> as_text;
    std::vector<Debtor> as_tree;
    for (auto const* text : stored) {
        auto tree = parse_bounded_json(text);
        as_text.push_back({ "id", "org", "A", "B", std::nullopt, std::nullopt, RawJson::from_stored(text), "c", "u" });
        // The reference side parses first and falls back to null, so a text such as "not json"
        // must also come out as null on the other side and not spoil the reply around it.
        as_tree.push_back({ "id", "org", "A", "B", std::nullopt, std::nullopt, tree ? *tree : Json(), "c", "u" });
    }
    auto reply = encode_outcome([&]() -> Result<std::vector<Debtor>> { return as_text; });
    ASSERT_TRUE(reply);
    // The stored texts are checked by both routes, the dispatcher's here and to_reply below,
    // against the same parsed reference.
    EXPECT_EQ(write_reply_json(*reply), write_reply_json(to_reply(as_tree)));
    EXPECT_EQ(write_reply_json(to_reply(as_text)), write_reply_json(to_reply(as_tree)));
}

}
}
