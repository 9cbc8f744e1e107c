/*
 * Moves result rows out of a SQLite statement into two flat buffers, one of cells and one of text,
 * and reads them back by column. Cells are appended row after row, so a row's cells start at its
 * number times the column count. copy_rows drives the filling: step, add, hand a full batch to the
 * sink, clear, and hand over the remainder at the end. Rows and the views they return point into
 * the copy, so they last only until it is cleared, refilled or destroyed.
 */
#include "database/row_copies.h"

#include "base/utf8.h"

#include <sqlcipher/sqlite3.h>

namespace tarnu {

RowCopies::RowCopies(Statement const& statement)
{
    auto names = std::make_shared<std::vector<std::string>>();
    int const count = sqlite3_column_count(statement.handle());
    for (int column = 0; column < count; ++column) {
        // The engine gives null when it runs out of memory; an empty name keeps later names at
        // their column numbers.
        char const* name = sqlite3_column_name(statement.handle(), column);
        names->emplace_back(name ? name : "");
    }
    m_columns = std::move(names);
}

void RowCopies::add(Statement const& statement)
{
    sqlite3_stmt* const handle = statement.handle();
    // Each column read below takes the connection's mutex: held here, they only count in.
    struct Held {
        sqlite3_mutex* mutex;
        ~Held() { sqlite3_mutex_leave(mutex); }
    } const held { sqlite3_db_mutex(sqlite3_db_handle(handle)) };
    sqlite3_mutex_enter(held.mutex);
    int const count = static_cast<int>(m_columns->size());
    for (int column = 0; column < count; ++column) {
        // The class first: reading the text of a number converts the value in place.
        int const storage_class = sqlite3_column_type(handle, column);
        // The offset is taken before the append: "ab" and then 17 give offsets 0 and 2, both of
        // size 2. NULL and BLOB columns keep size 0.
        Cell cell { storage_class, static_cast<std::uint32_t>(m_text.size()), 0 };
        if (storage_class == SQLITE_TEXT || storage_class == SQLITE_INTEGER || storage_class == SQLITE_FLOAT) {
            auto const* data = reinterpret_cast<char const*>(sqlite3_column_text(handle, column));
            // Asked after the text, since the byte count must be that of the converted UTF-8 form.
            auto const size = static_cast<std::size_t>(sqlite3_column_bytes(handle, column));
            if (data)
                m_text.append(data, size);
            cell.size = static_cast<std::uint32_t>(size);
        }
        m_cells.push_back(cell);
    }
}

RowCopies RowCopies::empty_like() const
{
    RowCopies copies(m_columns);
    copies.m_cells.reserve(m_cells.capacity());
    copies.m_text.reserve(m_text.capacity());
    return copies;
}

void RowCopies::reserve(std::size_t rows, std::size_t bytes)
{
    m_cells.reserve(rows * m_columns->size());
    m_text.reserve(bytes);
}

int CopiedRow::storage_class(int column) const
{
    return m_rows->m_cells[m_first + static_cast<std::size_t>(column)].storage_class;
}

char const* CopiedRow::name(int column) const { return (*m_rows->m_columns)[static_cast<std::size_t>(column)].c_str(); }

std::string_view CopiedRow::bytes_of(int column) const
{
    auto const& cell = m_rows->m_cells[m_first + static_cast<std::size_t>(column)];
    return { m_rows->m_text.data() + cell.offset, cell.size };
}

std::optional<std::string_view> CopiedRow::stored_text(int column) const
{
    if (storage_class(column) != SQLITE_TEXT)
        return std::nullopt;
    return bytes_of(column);
}

Result<std::string_view> CopiedRow::text_of(int column) const
{
    auto const text = bytes_of(column);
    if (!is_utf8(text))
        return fail(invalid_text_error(column, name(column)));
    return text;
}

Result<std::string_view> CopiedRow::text_view(int column) const
{
    int const type = storage_class(column);
    if (type != SQLITE_TEXT)
        return fail(column_type_error(column, type, name(column)));
    return text_of(column);
}

Result<std::optional<std::string_view>> CopiedRow::optional_text_view(int column) const
{
    if (is_null(column))
        return std::optional<std::string_view>();
    return TRY(text_view(column));
}

Result<std::string_view> CopiedRow::text_lenient_view(int column) const
{
    int const type = storage_class(column);
    if (type != SQLITE_TEXT && type != SQLITE_INTEGER && type != SQLITE_FLOAT)
        return fail(column_type_error(column, type, name(column)));
    return text_of(column);
}

bool CopiedRow::is_null(int column) const { return storage_class(column) == SQLITE_NULL; }

// The sink gets the copy by reference and may swap it, so nothing here keeps a row or view past
// the call.
Result<void> copy_rows(Statement& statement, RowCopiesSink const& sink, std::size_t rows, std::size_t bytes)
{
    RowCopies copies(statement);
    copies.reserve(rows, bytes + bytes / 4);  // the last row may go past `bytes`
    while (TRY(statement.step())) {
        copies.add(statement);
        // Tested after a whole row is added, so a row is not split between two copies and the text
        // can pass its limit by one row.
        if (copies.size() >= rows || copies.text_bytes() >= bytes) {
            if (!sink(copies))
                return {};
            copies.clear();
        }
    }
    // The steps are over, so the sink's answer no longer matters.
    if (copies.size() > 0)
        sink(copies);
    return {};
}

}
