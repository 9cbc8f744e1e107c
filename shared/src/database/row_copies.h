// row_copies: rows copied out of a statement as it steps, so that other threads can read them
// while the statement steps on (a list of thousands of rows is checked and written on a few
// threads beside the one that holds the connection).
//
// A copy keeps each column's storage class and, for TEXT, INTEGER and REAL, its text. Its reads
// are the statement's (same checks, same error texts), so a record mapping can read either.
//
// Thread safety: filled on the statement's thread; once handed on, read from any one thread.
#pragma once

#include "base/result.h"
#include "database/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

class RowCopies;

// One row of a RowCopies.
class CopiedRow {
public:
    [[nodiscard]] Result<std::string_view> text_view(int column) const;
    [[nodiscard]] Result<std::optional<std::string_view>> optional_text_view(int column) const;
    [[nodiscard]] Result<std::string_view> text_lenient_view(int column) const;
    bool is_null(int column) const;
    // The column's stored bytes when it holds TEXT (what the engine's default collation orders,
    // byte by byte), unchecked; nothing for any other storage class.
    std::optional<std::string_view> stored_text(int column) const;

private:
    friend class RowCopies;
    CopiedRow(RowCopies const& rows, std::size_t first)
        : m_rows(&rows)
        , m_first(first)
    {
    }
    int storage_class(int column) const;
    char const* name(int column) const;
    std::string_view bytes_of(int column) const;
    Result<std::string_view> text_of(int column) const;

    RowCopies const* m_rows;
    std::size_t m_first;  // index of the row's first column
};

class RowCopies {
public:
    // Empty, for rows of `statement` (its column names are kept for the error texts).
    explicit RowCopies(Statement const& statement);

    // Copies the statement's current row.
    void add(Statement const& statement);
    // An empty copy for more rows of the same statement, with as much room as this one.
    RowCopies empty_like() const;
    // Room for `rows` rows of about `bytes` of text in all.
    void reserve(std::size_t rows, std::size_t bytes);
    // Empties the copy, keeping its buffers for the next rows.
    void clear()
    {
        m_cells.clear();
        m_text.clear();
    }

    std::size_t size() const { return m_columns->empty() ? 0 : m_cells.size() / m_columns->size(); }
    std::size_t text_bytes() const { return m_text.size(); }
    CopiedRow operator[](std::size_t row) const { return CopiedRow(*this, row * m_columns->size()); }

private:
    friend class CopiedRow;
    explicit RowCopies(std::shared_ptr<std::vector<std::string> const> columns)
        : m_columns(std::move(columns))
    {
    }

    struct Cell {
        int storage_class;
        std::uint32_t offset;
        std::uint32_t size;
    };

    std::shared_ptr<std::vector<std::string> const> m_columns;
    std::vector<Cell> m_cells;
    std::string m_text;
};

// Takes one copy of rows: it may swap the copy for an empty one of the same statement, whose
// buffers are then reused (freeing them on another thread would contend with the engine's own
// allocations on this one). False stops the stepping (the list's outcome is decided elsewhere).
using RowCopiesSink = std::function<bool(RowCopies&)>;

// Steps `statement` to its end, handing its rows to `sink` in copies of at most `rows` rows (or
// about `bytes` of text), in order. Error: the engine's text, after the rows before it.
[[nodiscard]] Result<void> copy_rows(
    Statement& statement, RowCopiesSink const& sink, std::size_t rows = 512, std::size_t bytes = 384 * 1024);

}
