// The schema of the manager's database: its table forms and the index of the event names.
#ifndef TOLVA_MGR_INTERNAL_DB_TABLE_FORMS_H_
#define TOLVA_MGR_INTERNAL_DB_TABLE_FORMS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tolvamgr::db {

// "events" and the table version 1.
extern const std::string EventsTable;

// The events table keeps ids and timestamps as decimal text. Its queries order them by value
// with these terms (a shorter digit string is the smaller number; ids reach 20 digits) and
// compare a timestamp with a bound number through its integer value.
extern const char EventsIdOrder[];         // "length(id), id"
extern const char EventsTimestampOrder[];  // "length(timestamp), timestamp"
extern const char EventsTimestampValue[];  // "CAST(timestamp AS INTEGER)"

// A column form: its name, then its storage class and constraints.
using ColumnForm = std::vector<std::string_view>;

struct TableForm {
  std::string name;
  std::vector<ColumnForm> columns;
};

// Every table the layer creates (one).
const std::vector<TableForm>& TableForms();

// "CREATE TABLE IF NOT EXISTS <name> (<column>, ...)", each column its words joined by blanks.
// A form of fewer than two words raises the panic "[DB] column type should have name and
// storage class".
std::string CreateTableStatement(const TableForm& form);

// The index of the event names, created with the table.
extern const char EventsNameIndex[];
extern const char EventsNameColumn[];
std::string CreateIndexStatement(std::string_view index, std::string_view table,
                                 std::string_view column);

}  // namespace tolvamgr::db

#endif  // TOLVA_MGR_INTERNAL_DB_TABLE_FORMS_H_
