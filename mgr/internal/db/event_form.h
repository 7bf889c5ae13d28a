// The row record of the events table, fields in its column order: ListRows reads the columns
// into the fields by position, InsertRow writes them by their keys.
#ifndef TOLVA_MGR_INTERNAL_DB_EVENT_FORM_H_
#define TOLVA_MGR_INTERNAL_DB_EVENT_FORM_H_

#include <cstdint>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

namespace tolvamgr::db {

struct EventForm {
  std::string Id;         // decimal text of a manager id
  std::string Timestamp;  // decimal text of Unix seconds
  uint8_t Brand = 0;
  uint8_t Category = 0;
  uint8_t Severity = 0;
  std::string Name;
  std::string Message;
  std::string Params;  // JSON object of the event's text parameters
  bool IsSent = false;
  bool IsChecked = false;

  auto Fields() {
    return std::tie(Id, Timestamp, Brand, Category, Severity, Name, Message, Params, IsSent,
                    IsChecked);
  }
  // The log's text of the record: {Id:... Timestamp:... ...} with names, values alone without.
  std::string Format(bool with_names, bool with_type) const;

  bool operator==(const EventForm&) const = default;
};

void to_json(nlohmann::json& j, const EventForm& form);

}  // namespace tolvamgr::db

#endif  // TOLVA_MGR_INTERNAL_DB_EVENT_FORM_H_
