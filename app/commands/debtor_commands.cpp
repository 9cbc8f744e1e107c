// debtor_commands: the debtors and related persons of the signed-in organization: single reads
// and writes, the lists and searches of the debtor screens, the count, the open debt totals,
// the relation roles and the removal of orphaned related persons.
//
// Every command reads the organization id before it locks the connection and hands it to the
// debtor records; none adds a rule of its own.
#include "app/ipc/command_templates.h"
#include "app/ipc/copied_list.h"
#include "app/ipc/tables/debtor_tables.h"
#include "app/ipc/tables/relation_tables.h"
#include "records/debtors.h"

#include <string>

namespace tarnu {

void register_debtor_commands(Dispatcher& dispatcher)
{
    using Org = std::string const&;
    using Text = std::string const&;

    dispatcher.add("get_debtor",
        org_connection_command(args(text("id")),
            [](Connection& db, Org organization_id, Text id) { return get_debtor(db, organization_id, id); }));
    dispatcher.add("insert_debtor",
        org_connection_command(
            args(record<DebtorInput>("input")), [](Connection& db, Org organization_id, DebtorInput& input) {
                return insert_debtor(db, organization_id, std::move(input));
            }));
    dispatcher.add("update_debtor",
        org_connection_command(args(text("id"), record<DebtorInput>("input")),
            [](Connection& db, Org organization_id, Text id, DebtorInput& input) {
                return update_debtor(db, organization_id, id, std::move(input));
            }));
    dispatcher.add("delete_debtor",
        org_connection_command(args(text("id")),
            [](Connection& db, Org organization_id, Text id) { return delete_debtor(db, organization_id, id); }));
    dispatcher.add("search_debtors",
        org_connection_command(args(text("query")), [](Connection& db, Org organization_id, Text query) {
            return search_debtors(db, organization_id, query);
        }));
    // The debtor screen's lists run to thousands of rows: their rows are written on a few threads
    // while the statement steps, then put in the list's order.
    auto debtor_list = [](CommandCall& call, auto copy) {
        return sorted_list_reply(call.reply_stream(),
            { [&](RowCopiesSink const& sink) { return copy(sink, RowOrder::Found); }, DEBTOR_LIST_ORDER,
                [&](RowCopiesSink const& sink) { return copy(sink, RowOrder::Listed); } },
            record_row_writer<Debtor>(read_copied_debtor));
    };
    dispatcher.add("get_debtors",
        org_connection_command(args(), [debtor_list](CommandCall& call, Connection& db, Org organization_id) {
            return debtor_list(call, [&](RowCopiesSink const& sink, RowOrder order) {
                return copy_debtor_rows(db, organization_id, sink, order);
            });
        }));
    // An index gives the primary debtors in the list's order: the first rows go out while the
    // statement is still stepping.
    dispatcher.add("get_primary_debtors",
        org_connection_command(args(), [](CommandCall& call, Connection& db, Org organization_id) {
            return copied_list_reply(
                call.reply_stream(),
                [&](RowCopiesSink const& sink) {
                    return copy_primary_debtor_rows(db, organization_id, sink, RowOrder::Listed);
                },
                record_row_writer<Debtor>(read_copied_debtor));
        }));
    dispatcher.add("search_primary_debtors",
        org_connection_command(
            args(text("query")), [debtor_list](CommandCall& call, Connection& db, Org organization_id, Text query) {
                return debtor_list(call, [&](RowCopiesSink const& sink, RowOrder order) {
                    return copy_primary_debtor_search_rows(db, organization_id, query, sink, order);
                });
            }));
    dispatcher.add("get_debtor_count", org_connection_command(args(), [](Connection& db, Org organization_id) {
        return get_debtor_count(db, organization_id);
    }));
    dispatcher.add("get_debtor_debt_totals", org_connection_command(args(), [](Connection& db, Org organization_id) {
        return get_debtor_debt_totals(db, organization_id);
    }));
    dispatcher.add("insert_related_debtor",
        org_connection_command(args(record<DebtorInput>("input"), text("role")),
            [](Connection& db, Org organization_id, DebtorInput& input, Text role) {
                return insert_related_debtor(db, organization_id, std::move(input), role);
            }));
    dispatcher.add("get_related_debtor_roles", org_connection_command(args(), [](Connection& db, Org organization_id) {
        return get_related_debtor_roles(db, organization_id);
    }));
    dispatcher.add("get_primary_debtor_relations",
        org_connection_command(args(),
            [](Connection& db, Org organization_id) { return get_primary_debtor_relations(db, organization_id); }));
    dispatcher.add("cleanup_orphaned_related_debtors",
        org_connection_command(args(), [](CommandCall& call, Connection& db, Org organization_id) {
            return cleanup_orphaned_related_debtors(db, call.storage(), organization_id);
        }));
}

}
