// relations: the guarantor and pledger links between debtor records of one organization
// (`debtor_relations`). A relation runs from its debtor to the related person and is listed
// only from the debtor's side; the reverse pair is a relation of its own.
//
// Relations stay on this device: no transaction, change event or audit row; each statement
// commits by itself. Deleting a relation may remove the related person it leaves orphaned.
//
// Thread safety: calls run on the caller's thread on the borrowed connection, which the
// caller keeps to itself for the duration.
#pragma once

#include "base/result.h"
#include "base/storage_paths.h"
#include "database/sqlite.h"
#include "records/record_columns.h"
#include "records/records.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The texts held in `debtor_relations.relation_type`.
inline constexpr std::string_view RELATION_GUARANTOR = "GUARANTOR";
inline constexpr std::string_view RELATION_PLEDGER = "PLEDGER";

// The relation as stored in `debtor_relations`; it never travels and is never changed.
inline constexpr RecordColumn<DebtorRelation> RELATION_COLUMNS[] {
    { "id", ColumnRole::Key, &DebtorRelation::id },
    { "organization_id", ColumnRole::Key, &DebtorRelation::organization_id },
    { "debtor_id", ColumnRole::Local, &DebtorRelation::debtor_id },
    { "related_debtor_id", ColumnRole::Local, &DebtorRelation::related_debtor_id },
    { "relation_type", ColumnRole::Local, &DebtorRelation::relation_type },
    { "created_at", ColumnRole::CreatedAt, &DebtorRelation::created_at },
};
static_assert(columns_are_consistent<DebtorRelation>(RELATION_COLUMNS));

// A relation is read with its related person's row (debtors b) after its own columns.
inline constexpr RecordColumn<DebtorRelation> RELATED_PERSON_COLUMNS[] {
    joined("b.name", &DebtorRelation::related_name, "related_name"),
    joined("b.surname", &DebtorRelation::related_surname, "related_surname"),
    joined("b.email", &DebtorRelation::related_email, "related_email"),
    joined("b.phone", &DebtorRelation::related_phone, "related_phone"),
    joined("b.role", &DebtorRelation::related_role, "related_role"),
};
inline constexpr auto RELATION_WITH_PERSON_COLUMNS
    = with_joined(RELATION_COLUMNS, "created_at", RELATED_PERSON_COLUMNS);
static_assert(columns_are_consistent<DebtorRelation>(RELATION_WITH_PERSON_COLUMNS));

// The relations of the organization whose debtor is debtor_id, joined with the related person's
// row (soft-deleted persons included), ordered by the person's surname, then name.
[[nodiscard]] Result<std::vector<DebtorRelation>> get_debtor_relations(
    Connection&, std::string const& organization_id, std::string const& debtor_id);

// Checks, in order: "Cannot create a relation to the same debtor", "Invalid relation_type",
// "Debtor not found or not in this organization", "Related debtor not found or not in this
// organization", "Relation already exists"; then stores the relation. The input is consumed.
[[nodiscard]] Result<DebtorRelation> insert_debtor_relation(
    Connection&, std::string const& organization_id, DebtorRelationInput input);

// False when the organization has no relation with that id. Otherwise deletes it and, when the
// related person has a role other than DEBTOR and is now orphaned, deletes the person and its
// files directory; then true. A failing count or person deletion returns its text although the
// relation is already gone.
[[nodiscard]] Result<bool> delete_debtor_relation(
    Connection&, StoragePaths const&, std::string const& organization_id, std::string const& relation_id);

}
