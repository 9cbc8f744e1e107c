// Three real headless hosts of one organization, one listening hub and two devices that dial it:
// a debt written on one device and a debt written on another after the first arrived both end up
// on every device, with the same debts, the same mirror in the debtor's data and the same totals.
#include "sync_hosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tarnu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sessions with the hub take turns and end after idling, so convergence may take minutes on a
// loaded machine: a hang guard, not a timing check.
constexpr auto CONVERGED = std::chrono::minutes(4);

class SyncHostDebts : public SyncHostsSuite {
protected:
    // The debtor's debts as a device lists them, in id order: "id amount currency status;".
    static std::string debts_of(SyncHostDevice& device, std::string const& debtor)
    {
        auto reply = device.client->call("get_debts", { { "debtorId", debtor } });
        if (!reply || !reply->ok || !reply->value.is_array())
            return "unreadable";
        std::vector<std::string> entries;
        for (auto const& debt : reply->value) {
            entries.push_back(debt.value("id", "") + " " + std::to_string(debt.value("amount", 0.0)) + " "
                + debt.value("currency", "") + " " + debt.value("status", ""));
        }
        std::sort(entries.begin(), entries.end());
        std::string text;
        for (auto const& entry : entries)
            text += entry + ";";
        return text;
    }

    // The ids of the debtor's "debts" mirror as get_debtor shows it, in id order.
    static std::string mirror_of(SyncHostDevice& device, std::string const& debtor)
    {
        auto reply = device.client->call("get_debtor", { { "id", debtor } });
        if (!reply || !reply->ok || !reply->value.is_object())
            return "unreadable";
        auto const& data = reply->value["data"];
        if (!data.is_object() || !data.contains("debts") || !data["debts"].is_array())
            return "no mirror";
        std::vector<std::string> ids;
        for (auto const& debt : data["debts"])
            ids.push_back(debt.value("id", ""));
        std::sort(ids.begin(), ids.end());
        std::string text;
        for (auto const& id : ids)
            text += id + ";";
        return text;
    }

    // The open totals per debtor and currency: "debtor currency amount;".
    static std::string totals_of(SyncHostDevice& device)
    {
        auto reply = device.client->call("get_debtor_debt_totals");
        if (!reply || !reply->ok || !reply->value.is_array())
            return "unreadable";
        std::string text;
        for (auto const& total : reply->value) {
            text += total.value("debtor_id", "") + " " + total.value("currency", "") + " "
                + std::to_string(total.value("total_amount", 0.0)) + ";";
        }
        return text;
    }

    static std::string add_debt(SyncHostDevice& device, std::string const& debtor, double amount)
    {
        auto debt = device.ok("insert_debt", { { "input", { { "debtor_id", debtor }, { "amount", amount } } } });
        return debt.is_object() ? debt.value("id", "") : "";
    }

    // Launched, enrolled and synchronizing through the hub, the first of them.
    void start_devices(std::vector<SyncHostDevice*> const& devices)
    {
        for (auto* device : devices) {
            ASSERT_NO_FATAL_FAILURE(launch(*device));
            enroll(*device);
        }
        for (auto* device : devices)
            start_engine(*device, *devices.front());
    }

    static std::string add_debtor(SyncHostDevice& device)
    {
        auto debtor = device.ok(
            "insert_debtor", { { "input", { { "name", "Ann" }, { "surname", "Lee" }, { "data", json::object() } } } });
        return debtor.is_object() ? debtor.value("id", "") : "";
    }

    // Waits until every device holds exactly the debts d1 (100 USD) and d2 (200 USD) of the
    // debtor, in its rows, its mirror and its totals, then checks each device.
    static void expect_both_debts_everywhere(std::vector<SyncHostDevice*> const& devices, std::string const& debtor_id,
        std::string const& d1, std::string const& d2)
    {
        std::vector<std::string> both { d1 + " " + std::to_string(100.0) + " USD ACTIVE;",
            d2 + " " + std::to_string(200.0) + " USD ACTIVE;" };
        std::sort(both.begin(), both.end());
        auto const expected = both[0] + both[1];
        auto const expected_mirror = std::min(d1, d2) + ";" + std::max(d1, d2) + ";";
        auto const expected_totals = debtor_id + " USD " + std::to_string(300.0) + ";";
        auto converged = [&] {
            return std::all_of(devices.begin(), devices.end(), [&](SyncHostDevice* device) {
                return debts_of(*device, debtor_id) == expected && mirror_of(*device, debtor_id) == expected_mirror
                    && totals_of(*device) == expected_totals;
            });
        };
        EXPECT_TRUE(eventually(converged, CONVERGED));
        for (auto* device : devices) {
            SCOPED_TRACE(device->email);
            EXPECT_EQ(debts_of(*device, debtor_id), expected);
            EXPECT_EQ(mirror_of(*device, debtor_id), expected_mirror);
            EXPECT_EQ(totals_of(*device), expected_totals);
        }
    }

    static void finish_devices(std::vector<SyncHostDevice*> const& devices)
    {
        for (auto* device : devices) {
            ASSERT_TRUE(device->client->finish());
            device->client.reset();
        }
    }
};

TEST_F(SyncHostDebts, debts_written_on_two_devices_one_after_the_other_are_on_every_device)
{
    SyncHostDevice hub { "demo@tarnu.example", "demo", true };
    SyncHostDevice first { "colleague@tarnu.example", "colleague", false };
    SyncHostDevice second { "careful@tarnu.example", "pw-Xq7-never-written-9Kd", false };
    std::vector<SyncHostDevice*> const devices { &hub, &first, &second };
    ASSERT_NO_FATAL_FAILURE(start_devices(devices));

    auto const debtor_id = add_debtor(first);
    ASSERT_FALSE(debtor_id.empty());
    auto const d1 = add_debt(first, debtor_id, 100);
    ASSERT_FALSE(d1.empty());
    auto const only_d1 = d1 + " " + std::to_string(100.0) + " USD ACTIVE;";
    EXPECT_TRUE(eventually([&] { return debts_of(second, debtor_id) == only_d1; }, CONVERGED))
        << debts_of(second, debtor_id);

    auto const d2 = add_debt(second, debtor_id, 200);
    ASSERT_FALSE(d2.empty());
    expect_both_debts_everywhere(devices, debtor_id, d1, d2);
    finish_devices(devices);
}

TEST_F(SyncHostDebts, a_debt_added_after_the_form_opened_survives_the_forms_save_on_every_device)
{
    SyncHostDevice hub { "demo@tarnu.example", "demo", true };
    SyncHostDevice agent { "colleague@tarnu.example", "colleague", false };
    std::vector<SyncHostDevice*> const devices { &hub, &agent };
    ASSERT_NO_FATAL_FAILURE(start_devices(devices));

    auto const debtor_id = add_debtor(agent);
    ASSERT_FALSE(debtor_id.empty());
    auto const first = add_debt(agent, debtor_id, 100);
    ASSERT_FALSE(first.empty());
    // The profile's form loads the debtor now; the Debts card then adds a second debt.
    auto const form = agent.ok("get_debtor", { { "id", debtor_id } });
    ASSERT_TRUE(form.is_object());
    auto const second = add_debt(agent, debtor_id, 200);
    ASSERT_FALSE(second.empty());
    auto saved = agent.ok("update_debtor",
        { { "id", debtor_id }, { "input", { { "name", "Ann" }, { "surname", "Leigh" }, { "data", form["data"] } } } });
    ASSERT_TRUE(saved.is_object());

    // The form's own change travels too.
    auto surname_of = [&](SyncHostDevice& device) {
        auto reply = device.client->call("get_debtor", { { "id", debtor_id } });
        return reply && reply->ok && reply->value.is_object() ? reply->value.value("surname", "") : "";
    };
    EXPECT_TRUE(eventually([&] { return surname_of(hub) == "Leigh"; }, CONVERGED)) << surname_of(hub);
    expect_both_debts_everywhere(devices, debtor_id, first, second);
    finish_devices(devices);
}

}
}
