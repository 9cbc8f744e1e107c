// The page bridge is what both the window and the headless host answer the page with, so these
// cases are the window's facility behaviour as much as the host's.
#include "app_context.h"
#include "page_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace tarnu;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

constexpr std::string_view KNOWN = "known";

// What one request replied, as the page reads it.
struct Answer {
    int calls { 0 };
    std::string text;
};

struct Bridge {
    std::vector<json> dialog_options;  // what the dialog was shown with
    Result<json> dialog_choice { json(nullptr) };
    std::vector<std::pair<std::string, json>> own_calls;  // what reached the own commands
    PageBridge bridge { main_window_grants(), [this](json const& options, std::function<void(Result<json>)> done) {
                           dialog_options.push_back(options);
                           done(dialog_choice);
                       } };

    Answer ask(std::string name, json args)
    {
        Answer answer;
        bridge.handle(
            std::move(name), std::move(args),
            [&answer](Result<ordered> outcome) {
                ++answer.calls;
                answer.text = reply_envelope(outcome);
            },
            [this](std::string own, json own_args, PageReply reply) {
                if (std::string_view(own) != KNOWN)
                    return false;
                own_calls.emplace_back(own, own_args);
                reply(ordered { { "ran", own } });
                return true;
            });
        EXPECT_EQ(answer.calls, 1) << "every request is answered exactly once";
        return answer;
    }
};

}

TEST(PageBridge, listening_gives_a_new_id_each_time_and_unlistening_takes_one_back)
{
    Bridge page;
    auto first = page.ask("plugin:event|listen", { { "event", "connector-sync" }, { "handler", 3 } });
    auto second = page.ask("plugin:event|listen", { { "event", "connector-sync" }, { "handler", 4 } });
    EXPECT_EQ(first.text, R"({"ok":1})");
    EXPECT_EQ(second.text, R"({"ok":2})");
    EXPECT_EQ(
        page.ask("plugin:event|unlisten", { { "event", "connector-sync" }, { "eventId", 1 } }).text, R"({"ok":null})");
}

TEST(PageBridge, event_requests_without_their_key_are_refused_with_its_name)
{
    struct Case {
        char const* name;
        json args;
        char const* expected;
    };
    std::string const listen = R"({"err":"invalid args `event` for command `plugin:event|listen`: expected a text"})";
    std::string const unlisten
        = R"({"err":"invalid args `eventId` for command `plugin:event|unlisten`: expected a number"})";
    Case const cases[] = {
        { "plugin:event|listen", json::object(), listen.c_str() },
        { "plugin:event|listen", { { "event", 5 } }, listen.c_str() },
        { "plugin:event|listen", json::array({ "connector-sync" }), listen.c_str() },
        { "plugin:event|unlisten", { { "event", "connector-sync" } }, unlisten.c_str() },
        { "plugin:event|unlisten", { { "eventId", "1" } }, unlisten.c_str() },
        { "plugin:event|unlisten", { { "eventId", 1.5 } }, unlisten.c_str() },
        { "plugin:event|unlisten", nullptr, unlisten.c_str() },
    };
    Bridge page;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        EXPECT_EQ(page.ask(c.name, c.args).text, c.expected);
    }
    // A refused listen takes no id.
    EXPECT_EQ(page.ask("plugin:event|listen", { { "event", "x" } }).text, R"({"ok":1})");
}

TEST(PageBridge, the_file_dialog_gets_the_page_options_and_its_choice_is_the_reply)
{
    struct Case {
        Result<json> choice;
        char const* expected;
    };
    Case const cases[] = {
        { json("/home/agent/org.tarnu"), R"({"ok":"/home/agent/org.tarnu"})" },
        { json::array({ "/a", "/b" }), R"({"ok":["/a","/b"]})" },
        { json(nullptr), R"({"ok":null})" },
        { fail("the dialog could not open"), R"({"err":"the dialog could not open"})" },
    };
    json const options = { { "multiple", false },
        { "filters", json::array({ { { "name", "Package" }, { "extensions", { "tarnu" } } } }) } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        Bridge page;
        page.dialog_choice = c.choice;
        EXPECT_EQ(page.ask("plugin:dialog|open", options).text, c.expected);
        ASSERT_EQ(page.dialog_options.size(), 1u);
        EXPECT_EQ(page.dialog_options[0], options);
    }
}

TEST(PageBridge, only_granted_facility_operations_run_and_own_commands_go_through)
{
    Bridge page;
    for (char const* refused :
        { "plugin:window|set_title", "plugin:fs|read_file", "plugin:dialog|save", "plugin:event|emit", "plugin:" }) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(page.ask(refused, { { "title", "changed" } }).text,
            json({ { "err",
                     std::string(refused)
                         + " not allowed on window \"main\": the operation is not granted to this window" } })
                .dump());
    }
    EXPECT_TRUE(page.dialog_options.empty());
    EXPECT_TRUE(page.own_calls.empty()) << "a facility name never reaches the own commands";

    EXPECT_EQ(page.ask("known", { { "id", "d1" } }).text, R"({"ok":{"ran":"known"}})");
    ASSERT_EQ(page.own_calls.size(), 1u);
    EXPECT_EQ(page.own_calls[0].second, json({ { "id", "d1" } }));
    EXPECT_EQ(page.ask("Known", json::object()).text, R"({"err":"Command Known not found"})");

    // Grants of another window: the same operation is refused.
    FacilityAllowList other = main_window_grants();
    other.window_label = "other";
    PageBridge elsewhere(other, [](json const&, std::function<void(Result<json>)> done) { done(json(nullptr)); });
    std::optional<std::string> reply;
    elsewhere.handle(
        "plugin:event|listen", { { "event", "x" } }, [&](Result<ordered> outcome) { reply = reply_envelope(outcome); },
        nullptr);
    EXPECT_EQ(reply,
        R"({"err":"plugin:event|listen not allowed on window \"main\": the operation is not granted to this window"})");
    reply.reset();
    elsewhere.handle(
        "anything", json::object(), [&](Result<ordered> outcome) { reply = reply_envelope(outcome); }, nullptr);
    EXPECT_EQ(reply, R"({"err":"Command anything not found"})");
}

TEST(PageBridge, the_reply_envelope_is_one_object_with_ok_or_err)
{
    EXPECT_EQ(reply_envelope(ordered { { "b", 1 }, { "a", "x" } }), R"({"ok":{"b":1,"a":"x"}})");
    EXPECT_EQ(reply_envelope(ordered(nullptr)), R"({"ok":null})");
    EXPECT_EQ(reply_envelope(fail("Debtor not found")), R"({"err":"Debtor not found"})");
    // A text that is not UTF-8 still gives a reply the page can read.
    EXPECT_EQ(reply_envelope(fail(std::string("bad \xff byte"))), "{\"err\":\"bad \xef\xbf\xbd byte\"}");
    std::string line = R"({"id":7,)";
    append_reply_outcome(line, ordered(true));
    EXPECT_EQ(line, R"({"id":7,"ok":true})");
}

namespace {

// Every share a taker gets, the first through take_first, until the last.
struct Taken {
    std::vector<ReplyShares::Share> shares;
    std::string joined() const
    {
        std::string text;
        for (auto const& share : shares)
            text += share.text;
        return text;
    }
};

Taken take_all(ReplyShares& reply, std::size_t most)
{
    Taken taken;
    auto first = reply.take_first(most);
    if (!first)
        return taken;
    taken.shares.push_back(std::move(*first));
    while (!taken.shares.back().last && !taken.shares.back().whole) {
        auto next = reply.take(most);
        if (!next)
            break;
        taken.shares.push_back(std::move(*next));
    }
    return taken;
}

}

TEST(ReplyShares, shares_are_whole_pieces_in_order_and_no_larger_than_asked_unless_one_piece_is)
{
    // Pieces of a list whose rows hold characters of two to four bytes, so a share that ended
    // inside a piece would cut one.
    std::vector<std::string> const pieces { "[{\"n\":\"Zoë Ñúñez\"}", ",{\"n\":\"Ōkafor 😀\"}", ",{\"n\":\"Дмитрий\"}",
        ",{\"n\":\"" + std::string(40, 'x') + "\"}", ",{\"n\":\"李\"}", "]" };
    std::string const whole = [&] {
        std::string text = "{\"ok\":";
        for (auto const& piece : pieces)
            text += piece;
        return text + "}";
    }();
    for (std::size_t most : { std::size_t { 1 }, std::size_t { 30 }, std::size_t { 45 }, std::size_t { 1 << 20 } }) {
        SCOPED_TRACE(most);
        ReplyShares reply;
        for (auto const& piece : pieces)
            reply.add(piece);
        reply.end(ordered(nullptr));
        Taken const taken = take_all(reply, most);
        ASSERT_FALSE(taken.shares.empty());
        EXPECT_EQ(taken.joined(), whole);
        EXPECT_TRUE(taken.shares.back().last);
        // Each share ends where a piece ended (the first piece carries the reply's opening); the
        // last carries the reply's end.
        std::vector<std::size_t> ends { 0 };
        std::size_t end_of_piece = 6;  // {"ok":
        for (auto const& piece : pieces)
            ends.push_back(end_of_piece += piece.size());
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < taken.shares.size(); ++i) {
            auto const& share = taken.shares[i];
            EXPECT_FALSE(share.last);
            EXPECT_FALSE(share.whole);
            auto const start = std::find(ends.begin(), ends.end(), at);
            at += share.text.size();
            auto const end = std::find(ends.begin(), ends.end(), at);
            ASSERT_NE(end, ends.end()) << "share " << i << " ends inside a piece";
            EXPECT_TRUE(share.text.size() <= most || end - start == 1) << "share " << i << " is larger than asked";
        }
    }
}

TEST(ReplyShares, an_end_that_comes_before_the_first_share_leaves_still_leaves_a_share_for_after_it)
{
    struct Case {
        char const* name;
        std::vector<std::string> pieces;
        Result<ordered> outcome;
        std::string whole;
    };
    std::vector<Case> const cases {
        { "one piece", { "[1,2,3]" }, ordered(nullptr), R"({"ok":[1,2,3]})" },
        { "several", { "[1", ",2", "]" }, ordered(nullptr), R"({"ok":[1,2]})" },
        { "an error after them", { "[1", "]" }, fail("Database is locked"),
            R"({"ok":[1],"err":"Database is locked"})" },
    };
    for (auto const& c : cases)
        for (std::size_t most : { std::size_t { 1 }, std::size_t { 1 << 20 } }) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(most);
            ReplyShares reply;
            for (auto const& piece : c.pieces)
                reply.add(piece);
            reply.end(c.outcome);
            Taken const taken = take_all(reply, most);
            ASSERT_GE(taken.shares.size(), 2U) << "the page's request for more would be answered with nothing";
            EXPECT_FALSE(taken.shares.front().whole);
            EXPECT_FALSE(taken.shares.front().last);
            EXPECT_FALSE(taken.shares.back().text.empty());
            EXPECT_TRUE(taken.shares.back().last);
            EXPECT_EQ(taken.joined(), c.whole);
            // The list's close goes with the reply's end: no share ends between them.
            for (auto const& share : taken.shares) {
                EXPECT_FALSE(share.text.empty());
                EXPECT_NE(share.text, "]") << "a share that is only the list's close";
            }
        }
}

TEST(ReplyShares, a_reply_without_pieces_is_one_whole_share_and_text_waits_until_it_has_come)
{
    ReplyShares reply;
    EXPECT_FALSE(reply.take_first(10).has_value()) << "nothing has come";
    reply.end(fail("Debtor not found"));
    reply.add("[1]");  // after the outcome: not part of the reply
    reply.end(ordered(5));
    auto share = reply.take_first(1);
    ASSERT_TRUE(share.has_value());
    EXPECT_TRUE(share->whole);
    EXPECT_EQ(share->text, R"({"err":"Debtor not found"})");

    ReplyShares pieced;
    pieced.add("[1");
    auto first = pieced.take_first(1 << 20);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, R"({"ok":[1)");
    EXPECT_FALSE(first->last);
    EXPECT_FALSE(pieced.take(1 << 20).has_value()) << "nothing more has come";
    pieced.add(",2");
    pieced.add("]");
    auto second = pieced.take(1 << 20);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->text, ",2]");
    EXPECT_FALSE(second->last) << "the outcome is not in yet";
    pieced.end(ordered(nullptr));
    auto last = pieced.take(1 << 20);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->text, "}");
    EXPECT_TRUE(last->last);
}
