/*
 * Turns catalogue JSON into two lookup tables, one by key and one by code, and fills the
 * placeholders of a template with values. Parsing checks one entry at a time and stops at the
 * first bad one; the caller's catalogue is replaced only after the last entry has passed.
 * Expansion is a separate single pass from left to right that shares no state with parsing.
 */
#include "engine/host/message_catalogue.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/raid/enum_text.h"

namespace tolva {
namespace {

using nlohmann::json;

// A message version name: decimal digits only, within 32 bits.
bool ParseVersionName(const std::string& name, uint32_t* version) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  // Digits alone can still exceed 32 bits: 4294967295 is accepted, while 4294967296 makes
  // from_chars report an error and the name is refused.
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), *version);
  return ec == std::errc() && end == name.data() + name.size();
}

bool ParseEntry(const std::string& key, const json& value, CatalogueEntry* entry,
                EventTemplate* tmpl, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "entry " + key + ": " + why;
    return false;
  };
  if (!value.is_object()) return fail("not an object");
  auto code = value.find("code");
  if (code == value.end() || !code->is_number_unsigned()) {
    return fail("\"code\" missing or not an unsigned integer");
  }
  auto severity = value.find("severity");
  if (severity == value.end() || !severity->is_string()) {
    return fail("\"severity\" missing or not a string");
  }
  auto messages = value.find("messages");
  if (messages == value.end() || !messages->is_object()) {
    return fail("\"messages\" missing or not an object");
  }

  entry->code = code->get<uint64_t>();
  entry->severity = severity->get<std::string>();
  tmpl->severity = severity_from_string(entry->severity);

  // Tells an empty object apart from one whose only version is 0, as highest is 0 in both.
  bool any = false;
  uint32_t highest = 0;
  for (const auto& [name, text] : messages->items()) {
    uint32_t version = 0;
    if (!ParseVersionName(name, &version)) return fail("message version \"" + name + "\" is not a number");
    if (!text.is_string()) return fail("message " + name + " is not a string");
    entry->messages[std::to_string(version)] = text.get<std::string>();
    if (!any || version > highest) highest = version;
    any = true;
  }
  if (!any) return fail("no message template");
  // Looks the number up under its plain spelling among the names as written, so the highest
  // version must have no leading zeros: with "00" and "01" the highest is 1, no member is called
  // "1", and the entry fails.
  auto top = messages->find(std::to_string(highest));
  if (top == messages->end()) return fail("no template named " + std::to_string(highest));
  tmpl->message_version = highest;
  tmpl->text = top->get<std::string>();
  return true;
}

}  // namespace

bool ParseMessageCatalogue(std::string_view text, MessageCatalogue* out, std::string* error) {
  json root;
  try {
    root = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    *error = e.what();
    return false;
  }
  if (!root.is_object()) {
    *error = "the catalogue is not a JSON object";
    return false;
  }
  MessageCatalogue parsed;
  // nlohmann's object keeps its members in ascending byte order of the keys,
  // which is the order in which later keys replace earlier ones by code.
  for (const auto& [key, value] : root.items()) {
    CatalogueEntry entry;
    EventTemplate tmpl;
    if (!ParseEntry(key, value, &entry, &tmpl, error)) return false;
    parsed.by_code[entry.code] = std::move(tmpl);
    parsed.by_key.emplace(key, std::move(entry));
  }
  *out = std::move(parsed);
  return true;
}

std::string ExpandEventMessage(std::string_view text,
                               const std::map<std::string, std::string>& keys,
                               MissingValue missing) {
  std::string result;
  result.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find("${", pos);
    if (start == std::string_view::npos) break;
    size_t close = text.find('}', start + 2);
    if (close == std::string_view::npos) break;  // no placeholder can follow
    if (close == start + 2) {                    // "${}" names nothing
      // Copies through the "$" only and resumes at the "{": "a${}b" gives "a$" here, and "{}b"
      // follows as plain text.
      result.append(text.substr(pos, start + 1 - pos));
      pos = start + 1;
      continue;
    }
    result.append(text.substr(pos, start - pos));
    std::string name(text.substr(start + 2, close - start - 2));
    auto value = keys.find(name);
    if (value != keys.end()) {
      result.append(value->second);
    } else if (missing == MissingValue::kQuestionMarks) {
      result.append("???");
    } else {
      result.append(text.substr(start, close + 1 - start));
    }
    // Continuing behind the brace in the template, not in the result, is what keeps inserted
    // values from being scanned.
    pos = close + 1;
  }
  // Also carries over an unclosed "${", since the loop leaves pos before it.
  result.append(text.substr(pos));
  return result;
}

}  // namespace tolva
