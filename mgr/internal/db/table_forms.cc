#include "mgr/internal/db/table_forms.h"

#include "mgr/internal/log/panic.h"

namespace tolvamgr::db {

const std::string EventsTable = std::string("events") + "_v" + std::to_string(1);
const char EventsNameIndex[] = "idx_events_v1_name";
const char EventsNameColumn[] = "name";

const char EventsIdOrder[] = "length(id), id";
const char EventsTimestampOrder[] = "length(timestamp), timestamp";
const char EventsTimestampValue[] = "CAST(timestamp AS INTEGER)";

const std::vector<TableForm>& TableForms() {
  // Plain SQL types only: any SQLite reader (a shell, a backup tool) must be able to open and
  // order the table, so numeric order lives in the queries, not in a collation of our own.
  static const std::vector<TableForm> forms = {
      {EventsTable,
       {
           {"id", "TEXT", "PRIMARY KEY"},
           {"timestamp", "TEXT", "NOT NULL"},
           {"brand", "INTEGER", "NOT NULL"},
           {"category", "INTEGER", "NOT NULL"},
           {"severity", "INTEGER", "NOT NULL"},
           {"name", "TEXT", "NOT NULL"},
           {"message", "TEXT", "NOT NULL"},
           {"params", "TEXT", "NOT NULL"},
           {"is_sent", "BOOLEAN", "NOT NULL", "CHECK (is_sent IN (0, 1))"},
           {"is_checked", "BOOLEAN", "NOT NULL", "CHECK (is_checked IN (0, 1))"},
       }},
  };
  return forms;
}

std::string CreateTableStatement(const TableForm& form) {
  std::string columns;
  for (const ColumnForm& column : form.columns) {
    if (column.size() < 2) log::RaisePanic("[DB] column type should have name and storage class");
    if (!columns.empty()) columns += ", ";
    for (size_t i = 0; i < column.size(); ++i) {
      if (i > 0) columns += ' ';
      columns += column[i];
    }
  }
  return "CREATE TABLE IF NOT EXISTS " + form.name + " (" + columns + ")";
}

std::string CreateIndexStatement(std::string_view index, std::string_view table,
                                 std::string_view column) {
  return "CREATE INDEX IF NOT EXISTS " + std::string(index) + " ON " + std::string(table) + "(" +
         std::string(column) + ")";
}

}  // namespace tolvamgr::db
