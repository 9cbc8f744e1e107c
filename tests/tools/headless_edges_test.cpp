// The headless host at its edges: requests nested too deep (refused before any command runs,
// the host serving on), integers beyond 64 bits, and a standard output that carries replies and
// events only.
#include "headless_client.h"
#include "headless_session.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tarnu::test {
namespace {

using nlohmann::json;

// The depth counts the innermost empty array too: 3 gives [[[]]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Builds the text directly, without a JSON value of that depth in the test process. A depth of 2
// gives {"a":{"a":null}}, so the null inside is not counted as a level.
std::string nested_objects(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += R"({"a":)";
    text += "null";
    text.append(depth, '}');
    return text;
}

// An insert_debtor line whose `data` is `data`; the request object, `args` and `input` are
// three levels above it.
std::string insert_debtor_line(std::int64_t id, std::string const& data)
{
    // The data goes in verbatim as JSON, not as a quoted string. The three closing braces end
    // input, args and the request.
    return R"({"id":)" + std::to_string(id)
        + R"(,"cmd":"insert_debtor","args":{"input":{"name":"A","surname":"B","data":)" + data + "}}}";
}

class HeadlessEdges : public HeadlessSuite { };

TEST_F(HeadlessEdges, requests_nested_deeper_than_the_limit_are_refused_and_the_host_serves_on)
{
    auto host = start_host();
    ASSERT_TRUE(host);
    // Ids far from the client's own, so that a refusal is never taken for the probe's reply. The
    // id is read back where it can still be read.
    struct Case {
        char const* name;
        std::string line;
        // The id as JSON text, pasted unquoted into the expected reply; "null" stands where the id
        // itself is nested too deep to be read back.
        char const* id;
    };
    // The third case sits right at the edge: 126 levels of data under the request's three make
    // 129, one more than the 128 allowed. The others are far deeper, and differ in where the
    // nesting sits: in the data, beside an upload's bytes, or in the id.
    Case const cases[] = {
        { "data of 10,000 nested arrays", insert_debtor_line(1001, nested_arrays(10'000)), "1001" },
        { "data of 10,000 nested objects", insert_debtor_line(1002, nested_objects(10'000)), "1002" },
        { "one level past the limit", insert_debtor_line(1003, nested_arrays(126)), "1003" },
        { "an upload with a 100,000-deep array beside its bytes",
            R"({"id":1004,"cmd":"upload_document","args":{"input":{"file_content":[1,2],"x":)" + nested_arrays(100'000)
                + "}}}",
            "1004" },
        { "a 100,000-deep id", R"({"id":)" + nested_arrays(100'000) + R"(,"cmd":"get_debtors"})", "null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of lines so far is also the index at which the refusal must appear.
        auto const before = host->lines().size();
        host->send_line(c.line);
        // The refusal is written before the next line is read, so it precedes this reply.
        auto alive = host->call("database_exists");
        ASSERT_TRUE(alive) << alive.error();
        EXPECT_TRUE(alive->ok);
        auto const lines = host->lines();
        // Stops here when nothing was written, since the index below would be out of range.
        ASSERT_GT(lines.size(), before);
        // Compares the whole line as text, so key order and spacing count as well as the message.
        EXPECT_EQ(lines[before],
            std::string(R"({"id":)") + c.id + R"(,"err":"invalid request: nesting deeper than 128 levels"})");
    }
}

TEST_F(HeadlessEdges, data_nested_up_to_the_limit_is_stored_as_sent)
{
    auto host = start_host();
    ASSERT_TRUE(host);
    // The record is stored and read back through the database, so the host is signed in and
    // unlocked first.
    ASSERT_TRUE(host->call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } })->ok);
    ASSERT_TRUE(host->call("unlock_database", { { "password", "pw" } })->ok);
    // 125 levels of data under the three of the request: 128 in all.
    std::string const data = nested_arrays(125);
    // Sent as a finished line with an id of its own, and the reply is then awaited by that id.
    host->send_line(insert_debtor_line(900, data));
    auto inserted = host->wait_reply(900);
    ASSERT_TRUE(inserted) << inserted.error();
    ASSERT_TRUE(inserted->ok) << inserted->error;
    auto fetched = host->call("get_debtor", { { "id", inserted->value["id"] } });
    ASSERT_TRUE(fetched && fetched->ok);
    // dump() without arguments writes no spaces, so the nested arrays come back as exactly the
    // text that was sent.
    EXPECT_EQ(fetched->value["data"].dump(), data);
}

TEST_F(HeadlessEdges, integers_beyond_sixty_four_bits_are_invalid_values_not_floats)
{
    auto host = start_host();
    ASSERT_TRUE(host);
    struct Case {
        char const* name;
        std::string line;
        char const* error;
    };
    // Ends right after the duration key, so each case only adds its number and the three closing
    // braces.
    std::string const communication
        = R"("cmd":"insert_communication","args":{"input":{"debtor_id":"d","type":"CALL","direction":"INBOUND","duration":)";
    // The first two values lie just outside 64 bits: 2^64 is one above the largest unsigned value,
    // -2^63 - 1 one below the smallest signed one. The errors must quote every digit, which a
    // conversion to a float would lose. The third puts such an integer where a string is expected,
    // so the type is reported instead of the value.
    Case const cases[] = {
        { "2^64", R"({"id":1,)" + communication + "18446744073709551616}}}",
            "invalid args `input` for command `insert_communication`: invalid value: integer `18446744073709551616`, "
            "expected i64" },
        { "-2^63 - 1", R"({"id":2,)" + communication + "-9223372036854775809}}}",
            "invalid args `input` for command `insert_communication`: invalid value: integer `-9223372036854775809`, "
            "expected i64" },
        { "as a text argument", R"({"id":3,"cmd":"get_debts","args":{"debtorId":18446744073709551616}})",
            "invalid args `debtorId` for command `get_debts`: invalid type: integer `18446744073709551616`, expected a "
            "string" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        host->send_line(c.line);
        // The position in the array gives the id: the first case is at offset 0 and has id 1, the
        // third at offset 2 and has id 3. The ids written in the lines must therefore follow the
        // order of the cases, and the loop variable must stay a reference.
        auto reply = host->wait_reply(&c - cases + 1);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->error, c.error);
    }
}

TEST_F(HeadlessEdges, standard_output_carries_replies_and_events_only_and_progress_goes_to_standard_error)
{
    // Declared before the host, so the directory is removed only after the client object has been
    // destroyed.
    TempDir dir;
    HeadlessOptions options;
    options.server_url = s_url;
    // Standard error goes to a file of its own, so the two streams can be checked separately.
    options.stderr_file = dir.path() / "stderr.txt";
    auto started = HeadlessClient::start(options);
    ASSERT_TRUE(started) << started.error();
    auto& host = **started;
    ASSERT_TRUE(host.call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } })->ok);
    ASSERT_TRUE(host.call("unlock_database", { { "password", "pw" } })->ok);
    ASSERT_TRUE(host.call("__test_emit", { { "event", "probe" } })->ok);
    // Waiting for the event makes sure that the output holds at least one event besides the
    // replies.
    ASSERT_TRUE(host.wait_event("probe"));
    // The host is ended before either stream is examined, so lines written during shutdown are
    // checked too.
    auto finished = host.finish();
    ASSERT_TRUE(finished) << finished.error();

    auto const lines = host.lines();
    // Three commands were answered and one event was awaited, which makes four lines at least.
    EXPECT_GE(lines.size(), 4u);
    for (auto const& line : lines) {
        // With exceptions off, a line that is not JSON gives a value that is not an object; it
        // then fails the check below, which prints the line.
        auto parsed = json::parse(line, nullptr, false);
        bool const reply
            = parsed.is_object() && parsed.contains("id") && (parsed.contains("ok") || parsed.contains("err"));
        bool const event = parsed.is_object() && parsed.contains("event");
        EXPECT_TRUE(reply || event) << "not a reply or an event on stdout: " << line;
    }
    std::ifstream in(*options.stderr_file);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::string const errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(errors.find("[tarnu-native]"), std::string::npos)
        << "the database's progress lines are missing: " << errors;
}

}
}
