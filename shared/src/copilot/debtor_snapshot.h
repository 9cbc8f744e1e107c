// debtor_snapshot: the fingerprint of the facts a recommendation rests on (open amount in the
// main currency, communications, debts per status, debtor id, opt-out flags), so send safety
// can tell that the debtor changed since the recommendation was made.
//
// The snapshot's RFC 8785 text is hashed with SHA-256; equal facts give equal text byte for byte.
// Reads only and opens no transaction: callers run it inside their IMMEDIATE transaction.
#pragma once

#include "copilot/recommendation_store.h"

#include <array>
#include <cstdint>
#include <string>

namespace tarnu {

// The canonical snapshot text. NotFound: debtor absent, soft-deleted or of another organization.
// DbError: "debt amount outside supported range", "snapshot amount overflow", "jcs failed: ...",
// or the database's text.
[[nodiscard]] StoreResult<std::string> debtor_snapshot_text(
    Connection&, std::string const& organization_id, std::string const& debtor_id);

// SHA-256 of debtor_snapshot_text as 64 lowercase hex characters, high nibble first. Errors as above.
[[nodiscard]] StoreResult<std::string> build_debtor_snapshot(
    Connection&, std::string const& organization_id, std::string const& debtor_id);

}
