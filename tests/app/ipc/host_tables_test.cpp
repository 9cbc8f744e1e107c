// The host's command and record tables as the page reads them (frontend/tests/host-tables.json):
// the page's record types are generated from that file and its calls checked against it, this
// test checks that the file is what the tables say now. After changing a command or a record,
// run this test with TARNU_WRITE_HOST_TABLES=1 to write the file anew, and commit it.
#include "app/commands/recommendation_view.h"
#include "app/ipc/dispatcher.h"
#include "app/ipc/record_tables.h"
#include "records/actions.h"
#include "records/debts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace tarnu {
namespace {

// Every record the page sends or reads back.
using HostRecords = std::tuple<ActionInput, Action, ActionWithDebtor, CalendarEventInput, CalendarEvent,
    UpcomingPayment, UpcomingFollowup, CommunicationInput, Communication, LocalConnector, ConnectorSendResult,
    RecommendationView, CopilotProvider, FactClaim, DebtInput, Debt, DebtorInput, Debtor, DebtorPhoto, DebtTotal,
    SendRecommendationInput, SendAttemptOutcome, SendAttemptRef, DocumentInput, Document, DebtorRelationInput,
    DebtorRelation, RelationRole>;

template <typename T> constexpr char const* value_kind()
{
    using V = std::remove_cvref_t<T>;
    if constexpr (detail::is_optional<V>::value)
        return value_kind<typename V::value_type>();
    else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>)
        return "string";
    else if constexpr (std::is_same_v<V, bool>)
        return "boolean";
    else if constexpr (std::is_arithmetic_v<V>)
        return "number";
    else if constexpr (std::is_same_v<V, Bytes>)
        return "bytes";
    else
        return "json";
}

// What a field is written as: its member, or what its map gives.
template <typename Field> constexpr auto written_type()
{
    if constexpr (std::is_same_v<decltype(Field::map), std::nullptr_t>)
        return std::type_identity<typename Field::member_type> {};
    else
        return std::type_identity<
            std::remove_cvref_t<std::invoke_result_t<decltype(Field::map), typename Field::member_type const&>>> {};
}

template <typename R> nlohmann::json record_fields()
{
    static constexpr auto table = record_table(std::type_identity<R> {});
    nlohmann::json fields = nlohmann::json::array();
    std::apply(
        [&](auto const&... f) {
            auto add = [&](auto const& one) {
                using Field = std::remove_cvref_t<decltype(one)>;
                using Written = typename decltype(written_type<Field>())::type;
                fields.push_back({ { "key", one.key }, { "kind", value_kind<Written>() },
                    { "optional", detail::is_optional<Written>::value } });
            };
            (add(f), ...);
        },
        table.fields);
    return fields;
}

// The codes of a status enum, from its first value to `last`.
template <typename Status> nlohmann::json status_texts(Status last, std::string_view (*text)(Status))
{
    nlohmann::json out = nlohmann::json::array();
    for (int status = 0; status <= static_cast<int>(last); ++status)
        out.push_back(text(static_cast<Status>(status)));
    return out;
}

nlohmann::json host_tables()
{
    Dispatcher dispatcher;
    register_all_commands(dispatcher);
    nlohmann::json commands = nlohmann::json::object();
    for (auto const& name : dispatcher.names()) {
        auto const* command = dispatcher.find(name);
        nlohmann::json keys;  // null: a hand-written command, its keys unknown
        if (command->argument_keys) {
            keys = nlohmann::json::array();
            for (auto const& [key, optional, record] : *command->argument_keys) {
                keys.push_back({ { "key", key }, { "optional", optional } });
                if (!record.empty())
                    keys.back()["record"] = record;
            }
        }
        commands[name] = keys;
    }
    nlohmann::json records = nlohmann::json::object();
    [&]<typename... R>(std::type_identity<std::tuple<R...>>) {
        ((records[std::string(record_table(std::type_identity<R> {}).name)] = record_fields<R>()), ...);
    }(std::type_identity<HostRecords> {});
    nlohmann::json statuses = {
        { "action", status_texts(ActionStatus::CANCELLED, action_status_text) },
        { "debt", status_texts(DebtStatus::CANCELLED, debt_status_text) },
    };
    return { { "commands", commands }, { "records", records }, { "statuses", statuses } };
}

TEST(HostTables, the_file_the_page_checks_against_is_what_the_tables_say)
{
    auto const path = std::string(TARNU_SOURCE_DIR) + "/frontend/tests/host-tables.json";
    auto const expected = host_tables().dump(2) + "\n";
    if (char const* write = std::getenv("TARNU_WRITE_HOST_TABLES"); write && std::string(write) == "1") {
        std::ofstream(path, std::ios::binary) << expected;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream stored;
    stored << in.rdbuf();
    EXPECT_EQ(stored.str(), expected) << path
                                      << " is not what the command and record tables say: run this test with "
                                         "TARNU_WRITE_HOST_TABLES=1 and commit the file";
}

}
}
