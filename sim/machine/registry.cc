/*
 * Stores the registry as a tree of JSON nodes, each with its subkeys, its values and, once it has
 * had a subkey, the order in which they were created. A call splits its path into a full root name
 * and subkeys, then walks the tree from that root, either in a document it has read or inside an
 * update callback. Values pass through one encoder and one decoder, which keep a readable form
 * only where it gives back the same bytes. The walk and the name lookups ignore case but leave the
 * stored spelling alone.
 */
#include "sim/machine/registry.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "sim/machine/device_tree.h"
#include "sim/machine/utf.h"

namespace sim {
namespace {

using nlohmann::json;

constexpr uint32_t kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4, kRegMultiSz = 7,
                   kRegQword = 11;

// Either spelling is accepted in a path; the first is the one stored.
const char* const kRoots[][2] = {{"HKEY_LOCAL_MACHINE", "HKLM"},
                                 {"HKEY_CURRENT_USER", "HKCU"},
                                 {"HKEY_CLASSES_ROOT", "HKCR"},
                                 {"HKEY_USERS", "HKU"},
                                 {"HKEY_CURRENT_CONFIG", "HKCC"}};

// Splits a path and puts the root in its long form: "hklm\Software\" gives "HKEY_LOCAL_MACHINE"
// and "Software". Throws std::invalid_argument for an empty path or an unknown root.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= key.size()) {
    size_t end = key.find('\\', i);
    if (end == std::string_view::npos) end = key.size();
    // Empty pieces are dropped, so leading, doubled and trailing backslashes make no difference.
    if (end > i) parts.emplace_back(key.substr(i, end - i));
    i = end + 1;
  }
  if (parts.empty()) throw std::invalid_argument("empty registry key");
  for (const auto& root : kRoots) {
    if (EqualsIgnoreCase(parts[0], root[0]) || EqualsIgnoreCase(parts[0], root[1])) {
      parts[0] = root[0];
      return parts;
    }
  }
  throw std::invalid_argument("unknown registry root " + parts[0]);
}

// The member of `object` whose name equals `name` ignoring case.
json* Member(json& object, std::string_view name) {
  // A scan, because the JSON object's own lookup would match case exactly.
  for (auto& [k, v] : object.items()) {
    if (EqualsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

const json* Member(const json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// There is no "order" yet: the first subkey added creates it, so readers must allow for its
// absence.
json NewNode() {
  return json{{"keys", json::object()}, {"values", json::object()}};
}

// Nodes keep their subkeys in "keys" and a list "order" of names so that
// enumeration follows creation order, as a program expects of a fresh key.
const json* FindNode(const json& doc, const std::vector<std::string>& parts) {
  const json* node = Member(doc, parts[0]);
  if (!node) return parts.size() == 1 ? nullptr : nullptr;
  for (size_t i = 1; i < parts.size(); ++i) {
    const json* child = Member(node->at("keys"), parts[i]);
    if (!child) return nullptr;
    node = child;
  }
  return node;
}

// With `create` set the result is never null. `created` is only ever set to true, so the caller
// must start it at false; adding a missing root node does not set it.
json* FindNode(json& doc, const std::vector<std::string>& parts, bool create, bool* created) {
  json* node = Member(doc, parts[0]);
  if (!node) {
    doc[parts[0]] = NewNode();
    node = &doc[parts[0]];
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    json& keys = (*node)["keys"];
    json* child = Member(keys, parts[i]);
    if (!child) {
      if (!create) return nullptr;
      // Adding "order" to the node below leaves `keys` valid, as inserting into a JSON object does
      // not move its other members.
      keys[parts[i]] = NewNode();
      (*node)["order"].push_back(parts[i]);
      child = &keys[parts[i]];
      if (created) *created = true;
    }
    node = child;
  }
  return node;
}

std::string Hex(const std::vector<uint8_t>& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  // Takes two digits at a time and ignores an odd last one; stoi throws on a pair such as "zz".
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// The size follows the platform's wchar_t: "A" with its terminator takes 8 bytes where wchar_t has
// 4.
std::vector<uint8_t> WideBytes(const std::wstring& text) {
  std::vector<uint8_t> out(text.size() * sizeof(wchar_t));
  std::memcpy(out.data(), text.data(), out.size());
  return out;
}

std::wstring BytesToWide(const std::vector<uint8_t>& data) {
  std::wstring out(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(out.data(), data.data(), out.size() * sizeof(wchar_t));
  return out;
}

// Writes "value" only when DecodeValue would rebuild exactly the same bytes from it, and "hex"
// otherwise, so that a program reads back what it stored.
json EncodeValue(const RegistryValue& v) {
  json j = {{"type", v.type}};
  if ((v.type == kRegSz || v.type == kRegExpandSz || v.type == kRegMultiSz) &&
      v.data.size() % sizeof(wchar_t) == 0) {
    std::wstring wide = BytesToWide(v.data);
    if (v.type != kRegMultiSz) {
      // The only zero must be the last character. L"ab\0" has its first zero at 2 of 3 and becomes
      // "ab"; L"a\0b\0" has it at 1 of 4 and goes to hex, as does an unterminated string.
      if (!wide.empty() && wide.back() == L'\0' && wide.find(L'\0') == wide.size() - 1) {
        std::string utf8 = WideToUtf8(wide.substr(0, wide.size() - 1));
        // Text that does not survive the trip through UTF-8 fails this comparison and is kept as
        // hex.
        if (Registry::String(utf8, v.type).data == v.data) {
          j["value"] = utf8;
          return j;
        }
      }
    } else {
      std::vector<std::string> items;
      size_t i = 0;
      // An empty string marks the end of the list: L"a\0bc\0\0" yields "a" at 0 and "bc" at 2,
      // then stops at the zero at 5.
      while (i < wide.size() && wide[i] != L'\0') {
        size_t end = wide.find(L'\0', i);
        // An unterminated last string is left out, which makes the comparison below fail and sends
        // the value to hex.
        if (end == std::wstring::npos) break;
        items.push_back(WideToUtf8(wide.substr(i, end - i)));
        i = end + 1;
      }
      if (Registry::MultiString(items).data == v.data) {
        j["value"] = items;
        return j;
      }
    }
  } else if (v.type == kRegDword && v.data.size() == 4) {
    uint32_t x;
    std::memcpy(&x, v.data.data(), 4);
    j["value"] = x;
    return j;
  } else if (v.type == kRegQword && v.data.size() == 8) {
    uint64_t x;
    std::memcpy(&x, v.data.data(), 8);
    j["value"] = x;
    return j;
  }
  // Reached by binary data, other types, numbers of the wrong size and strings that failed the
  // comparison.
  j["hex"] = Hex(v.data);
  return j;
}

RegistryValue DecodeValue(const json& j) {
  RegistryValue v;
  v.type = j.at("type").get<uint32_t>();
  // Checked before the type, since a value of any type may have been stored as hex.
  if (j.contains("hex")) {
    v.data = Unhex(j.at("hex").get<std::string>());
  } else if (v.type == kRegSz || v.type == kRegExpandSz) {
    v.data = Registry::String(j.at("value").get<std::string>(), v.type).data;
  } else if (v.type == kRegMultiSz) {
    v.data = Registry::MultiString(j.at("value").get<std::vector<std::string>>()).data;
  } else if (v.type == kRegDword) {
    v.data = Registry::Dword(j.at("value").get<uint32_t>()).data;
  } else if (v.type == kRegQword) {
    v.data = Registry::Qword(j.at("value").get<uint64_t>()).data;
  }
  return v;
}

}  // namespace

Registry::Registry(std::filesystem::path file, std::filesystem::path lock_file)
    : file_(std::move(file), std::move(lock_file)) {}

bool Registry::KeyExists(std::string_view key) {
  auto parts = SplitKey(key);
  // A known root counts as existing even when nothing is stored under it.
  if (parts.size() == 1) return true;
  return FindNode(*file_.Read(), parts) != nullptr;
}

std::optional<std::string> Registry::CanonicalKey(std::string_view key) {
  auto parts = SplitKey(key);
  auto doc = file_.Read();
  std::string out = parts[0];
  const json* node = Member(*doc, parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    if (!node) return std::nullopt;
    const json& keys = node->at("keys");
    // Stays null unless a subkey matches, which ends the walk on the next turn or at the check
    // after the loop.
    node = nullptr;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (EqualsIgnoreCase(it.key(), parts[i])) {
        out += "\\" + it.key();
        node = &it.value();
        break;
      }
    }
  }
  if (!node && parts.size() > 1) return std::nullopt;
  return out;
}

bool Registry::CreateKey(std::string_view key) {
  auto parts = SplitKey(key);
  bool created = false;
  file_.Update([&](json& doc) {
    // A newly added parent has no subkeys, so `created` ends up true exactly when the last key of
    // the path was missing.
    FindNode(doc, parts, true, &created);
    return created;
  });
  return created;
}

bool Registry::DeleteKey(std::string_view key) {
  auto parts = SplitKey(key);
  // Root keys cannot be deleted.
  if (parts.size() == 1) return false;
  bool deleted = false;
  file_.Update([&](json& doc) {
    // The walk stops at the parent, because the key has to leave both its "keys" and its "order".
    std::vector<std::string> parent_parts(parts.begin(), parts.end() - 1);
    json* parent = FindNode(doc, parent_parts, false, nullptr);
    if (!parent) return false;
    json& keys = (*parent)["keys"];
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (!EqualsIgnoreCase(it.key(), parts.back())) continue;
      if (!it.value()["keys"].empty()) return false;
      // A copy, as the iterator's key goes away with the erased entry and the name is still needed
      // for "order".
      std::string name = it.key();
      keys.erase(name);
      json& order = (*parent)["order"];
      for (size_t i = 0; i < order.size(); ++i) {
        // An exact comparison is enough: "order" holds the same spelling the key was created with.
        if (order[i] == name) {
          order.erase(i);
          break;
        }
      }
      deleted = true;
      return true;
    }
    return false;
  });
  return deleted;
}

std::optional<RegistryValue> Registry::GetValue(std::string_view key, std::string_view name) {
  auto parts = SplitKey(key);
  // `doc` has to stay in scope while `node` and `value` are used, as both point into it.
  auto doc = file_.Read();
  const json* node = FindNode(*doc, parts);
  if (!node || !node->contains("values")) return std::nullopt;
  const json* value = Member(node->at("values"), name);
  if (!value) return std::nullopt;
  return DecodeValue(*value);
}

bool Registry::SetValue(std::string_view key, std::string_view name, const RegistryValue& value) {
  auto parts = SplitKey(key);
  bool found = false;
  file_.Update([&](json& doc) {
    json* node = FindNode(doc, parts, false, nullptr);
    if (!node) return false;
    found = true;
    json& values = (*node)["values"];
    // Overwriting an existing value keeps the spelling its name was first stored with.
    json* existing = Member(values, name);
    if (existing) {
      *existing = EncodeValue(value);
    } else {
      values[std::string(name)] = EncodeValue(value);
    }
    return true;
  });
  return found;
}

bool Registry::DeleteValue(std::string_view key, std::string_view name) {
  auto parts = SplitKey(key);
  bool deleted = false;
  file_.Update([&](json& doc) {
    json* node = FindNode(doc, parts, false, nullptr);
    if (!node) return false;
    json& values = (*node)["values"];
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (EqualsIgnoreCase(it.key(), name)) {
        values.erase(it);
        deleted = true;
        return true;
      }
    }
    return false;
  });
  return deleted;
}

std::optional<std::vector<std::string>> Registry::SubKeys(std::string_view key) {
  auto parts = SplitKey(key);
  auto doc = file_.Read();
  const json* node = FindNode(*doc, parts);
  if (!node) {
    // A root with nothing stored has no subkeys, which differs from a key that does not exist.
    if (parts.size() == 1) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  if (node->contains("order")) {
    for (const auto& n : node->at("order")) names.push_back(n.get<std::string>());
  }
  return names;
}

std::optional<std::vector<std::string>> Registry::ValueNames(std::string_view key) {
  auto parts = SplitKey(key);
  auto doc = file_.Read();
  const json* node = FindNode(*doc, parts);
  if (!node) {
    if (parts.size() == 1) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (auto it = node->at("values").begin(); it != node->at("values").end(); ++it)
    names.push_back(it.key());
  return names;
}

RegistryValue Registry::Dword(uint32_t v) {
  RegistryValue r{kRegDword, std::vector<uint8_t>(4)};
  // Copied in the machine's own byte order, which EncodeValue relies on when it turns the bytes
  // back into a number.
  std::memcpy(r.data.data(), &v, 4);
  return r;
}

RegistryValue Registry::Qword(uint64_t v) {
  RegistryValue r{kRegQword, std::vector<uint8_t>(8)};
  std::memcpy(r.data.data(), &v, 8);
  return r;
}

RegistryValue Registry::String(std::string_view utf8, uint32_t type) {
  std::wstring wide = Utf8ToWide(utf8);
  // The terminator is part of the data, so even empty text takes one wide character.
  wide.push_back(L'\0');
  return RegistryValue{type, WideBytes(wide)};
}

// Ends each string with a zero and the list with one more: "a" and "bc" take six wide characters,
// and an empty list takes one. An empty string among the items reads as the end of the list, so
// EncodeValue stores such a value as hex.
RegistryValue Registry::MultiString(const std::vector<std::string>& utf8) {
  std::wstring wide;
  for (const auto& s : utf8) {
    wide += Utf8ToWide(s);
    wide.push_back(L'\0');
  }
  wide.push_back(L'\0');
  return RegistryValue{kRegMultiSz, WideBytes(wide)};
}

}  // namespace sim
