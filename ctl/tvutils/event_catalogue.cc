/*
 * Loads event message templates from a JSON file and fills in their placeholders. GetEventL10nMap
 * reads the file whole, parses it and stores each event under its decimal code; ParseAndReplace
 * then puts values into a message text the caller has picked. Open and JSON errors come back as a
 * Status naming the path.
 */
#include "ctl/tvutils/event_catalogue.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tolvactl {

namespace {

// Why the file cannot be opened, in the words a user acts on.
std::string OpenFailureText(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return "the file does not exist";
    case ERROR_PATH_NOT_FOUND:
      return "its folder does not exist";
    case ERROR_ACCESS_DENIED:
      return "access is denied";
    case ERROR_SHARING_VIOLATION:
      return "another process holds it open";
    default:
      return fmt::format("Windows error {}", error);
  }
}

Status ReadWholeFile(const std::string& path, std::string* content) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Read at once, before the formatting below can make calls that overwrite it.
    DWORD error = GetLastError();
    return Status::Plain(fmt::format("cannot open the event catalogue {}: {} (error {})", path,
                                     OpenFailureText(error), error));
  }
  char buffer[65536];
  DWORD got = 0;
  // A read error leaves what was read.
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
    content->append(buffer, got);
  CloseHandle(file);
  return Status();
}

}  // namespace

// Adds to *map, replacing entries with the same code. The key comes from the code field, not from
// the JSON member's name, and entries without a code land under "0". If a JSON exception ends the
// loop, the events stored before it stay.
Status GetEventL10nMap(TolvaEventMap* map, const std::string& path) {
  std::string content;
  Status status = ReadWholeFile(path, &content);
  if (!status.ok()) return status;
  try {
    nlohmann::json document = nlohmann::json::parse(content);
    if (!document.is_object()) {
      return Status::Plain(fmt::format("the event catalogue {} is not a JSON object", path));
    }
    for (const auto& [name, entry] : document.items()) {
      TolvaEvent event;
      if (entry.contains("code")) event.Code = entry.at("code").get<int64_t>();
      if (entry.contains("severity")) event.Severity = entry.at("severity").get<std::string>();
      if (entry.contains("messages")) {
        for (const auto& [version, text] : entry.at("messages").items()) {
          event.Messages[version] = text.get<std::string>();
        }
      }
      (*map)[std::to_string(event.Code)] = std::move(event);
    }
  } catch (const nlohmann::json::exception& error) {
    return Status::Plain(fmt::format("cannot read the event catalogue {}: {}", path, error.what()));
  }
  return Status();
}

// In "PD ${id} ok" open is 3 and close is 7, so the name is the 2 characters from 5 and scanning
// resumes at 8. Inserted values are not scanned again, and an unclosed "${" is copied as it stands
// with the rest.
std::string ParseAndReplace(const std::string& text,
                            const std::map<std::string, std::string>& values) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("${", i);
    if (open == std::string::npos) break;
    size_t close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    out += text.substr(i, open - i);
    auto value = values.find(text.substr(open + 2, close - open - 2));
    out += value == values.end() ? text.substr(open, close - open + 1) : value->second;
    i = close + 1;
  }
  return out + text.substr(i);
}

}  // namespace tolvactl
