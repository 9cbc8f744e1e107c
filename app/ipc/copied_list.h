// copied_list: a long list of records written on a few threads.
//
// The command's thread steps the list's statement and copies its rows (row_copies.h); worker
// threads read and write the copies. What the page receives is exactly what record_list_reply
// (reply.h) writes for the same rows in the list's order: the same rows left out, the same
// pieces on the host's stream, the same end after a failure (the rows before it, then the
// error), so only the time changes.
//
// Threads: called on the connection's thread; `write_row` runs on the workers, several at once.
// It must not touch the connection.
#pragma once

#include "app/ipc/reply.h"
#include "database/row_copies.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace tarnu {

// Steps the list, handing its rows to the sink; the list's own error if the stepping fails.
using CopyRows = std::function<Result<void>(RowCopiesSink const&)>;
// Appends one row to `out` as ",{record}": false for a row the list leaves out, else the failure
// that ends the list at that row.
using WriteRow = std::function<Result<bool>(CopiedRow const&, std::string& out)>;

// Rows copied in the list's order: their texts go out in that order as they are written.
[[nodiscard]] Result<Reply> copied_list_reply(
    ReplyStream* stream, CopyRows const& copy_rows, WriteRow const& write_row);

// A list the engine would sort before its first row. Its rows are copied in the order the
// statement finds them and written while it steps, then put in order here: by the bytes of
// `order_columns`, rows that tie in the order found. For text under the default collation that
// is the engine's own order. Where an order column holds anything but text, or the list is too
// long to hold, the list is made by copied_list_reply from `copy_listed` instead.
struct SortedCopies {
    CopyRows copy_found;
    std::span<int const> order_columns;
    CopyRows copy_listed;
    // Past this much copied text the list is streamed in the engine's order instead of held.
    std::size_t most_held_text = 64 << 20;
};
[[nodiscard]] Result<Reply> sorted_list_reply(ReplyStream* stream, SortedCopies const& list, WriteRow const& write_row);

// For records: `read_row(row, record)` reads one row into `record`, false for a row left out.
template <DescribedRecord R, typename ReadRow> WriteRow record_row_writer(ReadRow read_row)
{
    return [read_row](CopiedRow const& row, std::string& out) -> Result<bool> {
        // One record per thread, its buffers reused from row to row.
        thread_local R record;
        if (!TRY(read_row(row, record)))
            return false;
        out += ',';
        append_record_reply(out, record);
        return true;
    };
}

}
