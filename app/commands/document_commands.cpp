// document_commands: the documents kept for a debtor or related person and the debtor's photo:
// upload_document, get_documents, delete_document, set_debtor_photo, get_debtor_photo,
// read_debtor_photo.
//
// Like every other record command these read the signed-in organization's id first and the
// operations refuse a debtor (document entity) of another organization. The uploaded file
// travels inside the arguments and is decoded whole before the connection is locked.
#include "app/ipc/command_templates.h"
#include "app/ipc/tables/debtor_tables.h"
#include "app/ipc/tables/document_tables.h"
#include "records/documents.h"

#include <optional>
#include <string>

namespace tarnu {

void register_document_commands(Dispatcher& dispatcher)
{
    using Org = std::string const&;
    using Text = std::string const&;

    dispatcher.add("upload_document",
        org_connection_command(args(record<DocumentInput>("input")),
            [](CommandCall& call, Connection& db, Org organization_id, DocumentInput& input) {
                return upload_document(db, call.storage(), organization_id, std::move(input));
            }));
    dispatcher.add("get_documents",
        org_connection_command(args(text("entityId"), optional_text("entityType")),
            [](CommandCall& call, Connection& db, Org organization_id, Text entity_id,
                std::optional<std::string> const& entity_type) {
                return get_documents(db, call.storage(), organization_id, entity_id, entity_type);
            }));
    dispatcher.add("delete_document",
        org_connection_command(args(text("id")), [](CommandCall& call, Connection& db, Org organization_id, Text id) {
            return delete_document(db, call.storage(), organization_id, id);
        }));
    dispatcher.add("set_debtor_photo",
        org_connection_command(args(text("debtorId"), text("sourceFilePath")),
            [](CommandCall& call, Connection& db, Org organization_id, Text debtor_id, Text source_path) {
                return set_debtor_photo(db, call.storage(), organization_id, debtor_id, source_path);
            }));
    dispatcher.add("get_debtor_photo",
        org_connection_command(args(text("debtorId")), [](Connection& db, Org organization_id, Text debtor_id) {
            return get_debtor_photo(db, organization_id, debtor_id);
        }));
    dispatcher.add("read_debtor_photo",
        org_connection_command(
            args(text("debtorId")), [](CommandCall& call, Connection& db, Org organization_id, Text debtor_id) {
                // Written straight to text: a tree of one number per byte costs seconds and gigabytes.
                auto photo = read_debtor_photo(db, call.storage(), organization_id, debtor_id);
                if (!photo)
                    return Result<Reply>(std::unexpected(photo.error()));
                std::string text;
                append_reply(text, *photo);
                return Result<Reply>(json_text_reply(text));
            }));
}

}
