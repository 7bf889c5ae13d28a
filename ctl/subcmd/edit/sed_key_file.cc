/*
 * Loads a key file whole and then parses it line by line into the key map of the request. Entries
 * are added as lines are read, so after an error the config still holds those of the earlier
 * lines, and the caller must discard it.
 */
#include "ctl/subcmd/edit/sed_key_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "ctl/common/args.h"

namespace tolvactl {

Status ReadSedKey(const std::string& file_name, tvapi::SedConfig* config) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return Status::Plain(fmt::format("open {}: {}", file_name, std::strerror(errno)));
  std::stringstream whole;
  whole << in.rdbuf();
  if (in.bad()) return Status::Plain(fmt::format("read {}: input/output error", file_name));
  std::string text = whole.str();
  int line_number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    // Moving past text.size() ends the loop. Text ending in LF gets one more pass with an empty
    // line, which is skipped.
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the space character is removed; a tab stays part of the GUID or key.
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    if (line.empty()) continue;
    // Exactly one comma is required, so a key cannot contain one.
    if (std::count(line.begin(), line.end(), ',') != 1) {
      return Status::Plain(
          fmt::format("Invalid format in file {}, line {}", file_name, line_number));
    }
    size_t comma = line.find(',');
    std::string guid = line.substr(0, comma);
    if (!IsValidGUID(guid)) return Status::Plain(fmt::format("Invalid GUID: {}", guid));
    tvapi::SedKey key;
    (*key.mutable_range_key())[0] = line.substr(comma + 1);
    (*config->mutable_key_map())[guid] = key;
  }
  return Status();
}

}  // namespace tolvactl
