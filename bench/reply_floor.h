// reply_floor: the raw side of the list benchmarks writes the reply the product writes: every
// row of a statement as a JSON object of its columns, straight from the C API, into one array
// text. Texts are quoted, stored JSON columns go in as stored, reals as numbers (written the way
// every reply writes them), NULL as null.
// And the spread of a run's timings (min, median, max), which every benchmark prints.
#pragma once

#include "json/json_text.h"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::bench {

inline void append_json_string(std::string& out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else
                out += c;
        }
    }
    out += '"';
}

enum class Cell { Text, Json, Real };
struct Column {
    char const* name;
    Cell cell { Cell::Text };
};

// Steps the statement to its end, appending "[{...},...]" to `out`; the number of rows.
inline std::size_t append_rows_reply(sqlite3_stmt* statement, std::span<Column const> columns, std::string& out)
{
    std::size_t rows = 0;
    out += '[';
    while (sqlite3_step(statement) == SQLITE_ROW) {
        if (rows++ > 0)
            out += ',';
        out += '{';
        int index = 0;
        for (Column const& column : columns) {
            if (index > 0)
                out += ',';
            append_json_string(out, column.name);
            out += ':';
            if (sqlite3_column_type(statement, index) == SQLITE_NULL) {
                out += "null";
            } else if (column.cell == Cell::Real) {
                append_json_float(out, sqlite3_column_double(statement, index));
            } else {
                auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, index));
                std::string_view view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
                if (column.cell == Cell::Json)
                    out += view;
                else
                    append_json_string(out, view);
            }
            ++index;
        }
        out += '}';
    }
    out += ']';
    return rows;
}

// The columns of a debtor row as the record is written in a reply.
inline constexpr Column DEBTOR_COLUMNS[] = { { "id" }, { "organization_id" }, { "name" }, { "surname" }, { "email" },
    { "phone" }, { "data", Cell::Json }, { "created_at" }, { "updated_at" } };
inline constexpr Column DEBT_TOTAL_COLUMNS[]
    = { { "debtor_id" }, { "currency" }, { "total_amount", Cell::Real } };

struct Spread {
    double low { 0 }, median { 0 }, high { 0 };
};

inline Spread spread(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return { values.front(), values[values.size() / 2], values.back() };
}

// "median (min to max)" with the given precision.
inline std::string spread_text(Spread const& s, int digits = 2)
{
    return fmt::format("{:.{}f} ({:.{}f} to {:.{}f})", s.median, digits, s.low, digits, s.high, digits);
}

}
