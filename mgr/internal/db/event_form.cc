/*
 * Renders an event row in two shapes, a one-line text for the log and a JSON object. Both list the
 * fields by hand in column order, so a new field has to be added in each.
 */
#include "mgr/internal/db/event_form.h"

namespace tolvamgr::db {

// With the type, the text starts db.EventForm{ and separates by comma and space; without it, by a
// space alone. Texts go in unquoted and unescaped.
std::string EventForm::Format(bool with_names, bool with_type) const {
  auto field = [&](const char* name, const std::string& value) {
    return with_names ? std::string(name) + ":" + value : value;
  };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  std::string text = with_type ? "db.EventForm{" : "{";
  const std::string sep = with_type ? ", " : " ";
  // to_string widens the uint8_t codes to int, so 2 prints as the digit 2, not as a raw character.
  text += field("Id", Id) + sep + field("Timestamp", Timestamp) + sep +
          field("Brand", std::to_string(Brand)) + sep +
          field("Category", std::to_string(Category)) + sep +
          field("Severity", std::to_string(Severity)) + sep + field("Name", Name) + sep +
          field("Message", Message) + sep + field("Params", Params) + sep +
          field("IsSent", flag(IsSent)) + sep + field("IsChecked", flag(IsChecked)) + "}";
  return text;
}

// Params stays a JSON text inside a string, not a nested object, to fit its single column.
void to_json(nlohmann::json& j, const EventForm& form) {
  j = nlohmann::json{{"id", form.Id},
                     {"timestamp", form.Timestamp},
                     {"brand", form.Brand},
                     {"category", form.Category},
                     {"severity", form.Severity},
                     {"name", form.Name},
                     {"message", form.Message},
                     {"params", form.Params},
                     {"is_sent", form.IsSent},
                     {"is_checked", form.IsChecked}};
}

}  // namespace tolvamgr::db
