// copied_list: a long list of records written on a few threads.
//
// The command's thread steps the list's statement and copies its rows (row_copies.h); worker
// threads read and write each copy; the texts go out in list order. What the page receives is
// exactly what record_list_reply (reply.h) writes for the same rows: the same rows left out, the
// same pieces on the host's stream, the same end after a failure (the rows before it, then the
// error), so only the time changes.
//
// Threads: called on the connection's thread; `write_copy` runs on the workers, one copy per
// call, several at once. It must not touch the connection.
#pragma once

#include "app/ipc/reply.h"
#include "database/row_copies.h"

#include <functional>
#include <string>

namespace tarnu {

// Steps the list, handing its rows to the sink; the list's own error if the stepping fails.
using CopyRows = std::function<Result<void>(RowCopiesSink const&)>;
// Appends each row of a copy to `out` as ",{record}"; the first failure ends the copy.
using WriteCopy = std::function<Result<void>(RowCopies const&, std::string& out)>;

[[nodiscard]] Result<Reply> copied_list_reply(ReplyStream* stream, CopyRows const& copy_rows, WriteCopy const& write_copy);

// For records: `visit_copy(copies, write)` calls write(record) for each row of a copy, in order.
template<DescribedRecord R, typename VisitCopy>
[[nodiscard]] Result<Reply> copied_record_list_reply(ReplyStream* stream, CopyRows const& copy_rows, VisitCopy visit_copy)
{
    return copied_list_reply(stream, copy_rows, [&](RowCopies const& copies, std::string& out) -> Result<void> {
        return visit_copy(copies, [&](R const& record) {
            out += ',';
            append_record_reply(out, record);
        });
    });
}

}
