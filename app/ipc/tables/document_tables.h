// document_tables: the IPC tables of a debtor's documents.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "records/documents.h"
#include "records/records.h"

#include <string>
#include <type_traits>
#include <vector>

namespace tarnu {

constexpr auto record_table(std::type_identity<DocumentInput>)
{
    return describe_record("DocumentInput", field("entity_id", &DocumentInput::entity_id),
        field("entity_type", &DocumentInput::entity_type), field("file_name", &DocumentInput::file_name),
        field("file_content", &DocumentInput::file_content), field("file_type", &DocumentInput::file_type),
        field("category", &DocumentInput::category), field("description", &DocumentInput::description),
        field("uploaded_by", &DocumentInput::uploaded_by), field("is_primary", &DocumentInput::is_primary));
}

constexpr auto record_table(std::type_identity<Document>) { return describe_columns<DOCUMENT_COLUMNS>("Document"); }

}
