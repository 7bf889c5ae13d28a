// The collation of the TEXT columns that hold decimal numbers (event ids and timestamps):
// digit strings order by their value, so an id of 19 digits (from 2028 on) sorts after one of
// 18, and a bound number compares with a column as numbers do. Equal only when the bytes are
// equal, so a primary key stays exactly as unique as with the plain text order.
#ifndef TOLVA_MGR_INTERNAL_DB_NUMERIC_TEXT_H_
#define TOLVA_MGR_INTERNAL_DB_NUMERIC_TEXT_H_

#include <sqlite3.h>

#include <string_view>

namespace tolvamgr::db {

inline constexpr char kNumericTextCollation[] = "NUMERIC_TEXT";

// Digit strings first, by value (leading zeros: the shorter text first); any other text after
// them, byte by byte.
int CompareNumericText(std::string_view a, std::string_view b);

// Registers the collation on a connection; every connection to the database needs it.
int RegisterNumericText(sqlite3* db);

}  // namespace tolvamgr::db

#endif  // TOLVA_MGR_INTERNAL_DB_NUMERIC_TEXT_H_
