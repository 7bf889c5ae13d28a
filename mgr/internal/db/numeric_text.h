// The collation that earlier builds gave the events table's id and timestamp columns: digit
// strings order by their value. Every connection still registers it, so that a database made
// by those builds can be read and migrated to the plain form; new tables never name it.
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
