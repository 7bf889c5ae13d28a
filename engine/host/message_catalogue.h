// The event message catalogue: every event key (qx.raid.<component>.<event>)
// with its code, severity and one message template per message version.
//
// The engine records events by code and renders their text from the template
// of the entry's highest version; clients render stored events from the whole
// catalogue. This file depends on nothing of the engine, so every program that
// reads the catalogue file parses it the same way.

#ifndef TOLVA_ENGINE_HOST_MESSAGE_CATALOGUE_H_
#define TOLVA_ENGINE_HOST_MESSAGE_CATALOGUE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tolva {

// One catalogue entry as written: every message version is kept.
struct CatalogueEntry {
  uint64_t code = 0;
  std::string severity;                         // the word as written
  std::map<std::string, std::string> messages;  // version (decimal) -> template
};

// What recording an event needs of its entry.
struct EventTemplate {
  uint32_t severity = 10;         // 10 info ... 50 fatal
  uint32_t message_version = 0;   // the entry's highest version
  std::string text;               // the template of that version
};

struct MessageCatalogue {
  std::map<std::string, CatalogueEntry> by_key;  // ascending byte order
  // When two keys share a code, the one that sorts later wins.
  std::map<uint64_t, EventTemplate> by_code;
};

// Parses catalogue text (strict JSON, one object of entries). Every entry
// needs "code" (unsigned integer), "severity" (string) and "messages" (object
// of decimal version names to template strings, with a template for the
// highest version); anything else fails the whole text with a message in
// `*error`.
bool ParseMessageCatalogue(std::string_view text, MessageCatalogue* out, std::string* error);

// The catalogue compiled into the engine, used when no catalogue file can be
// read: compact JSON, 74 entries.
std::string_view BuiltinCatalogueText();

// What a placeholder without a value becomes.
enum class MissingValue {
  kQuestionMarks,    // "???" (the engine's log line)
  kKeepPlaceholder,  // left as written
};

// Replaces every "${name}" of `text` by the value of key `name`. Text taken
// from a value is never scanned again, so a value holding "${...}" is inserted
// as it is. "$" without "{", "${}" and "${" without a closing "}" stay plain.
std::string ExpandEventMessage(std::string_view text,
                               const std::map<std::string, std::string>& keys,
                               MissingValue missing = MissingValue::kQuestionMarks);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_MESSAGE_CATALOGUE_H_
