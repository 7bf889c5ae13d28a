/*
 * Builds an OpalConfig from the JSON "opal" object and converts between hex text, raw bytes and
 * credentials. OpalConfigFromJson starts from the struct's defaults, overwrites what the object
 * names, and checks feature and method names against the two lists below, so that a misspelt name
 * throws instead of being ignored. DeriveOpalKey and HexText go the other way: from a credential
 * to key bytes, and from bytes to the text HexBytes can read back.
 */
#include "sim/nvme_ssd/opal_config.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace sim {
namespace {

const char* const kFeatureNames[] = {"tper", "locking", "geometry", "enterprise", "opal1", "opal2"};
const char* const kMethodNames[] = {"Discovery", "StartSession", "Set", "EndSession"};
// Lives at namespace scope because OpalConfigFromJson binds a reference to it when there are no
// "answers".
const nlohmann::json kNoAnswers = nlohmann::json::object();

// Two digits make one byte, so "F80a" gives F8 0A; an empty text gives no bytes.
std::vector<uint8_t> HexBytes(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("opal: odd number of hex digits");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    size_t used = 0;
    unsigned long value = 0;
    try {
      value = std::stoul(text.substr(i, 2), &used, 16);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoul stops quietly at the first bad digit: "4G" yields 4 with one character used, so the
    // count has to be checked as well.
    if (used != 2) throw std::invalid_argument("opal: '" + text + "' is not hex");
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

template <typename T>
bool Known(const std::string& name, const T& names) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

OpalConfig OpalConfigFromJson(const nlohmann::json& opal) {
  if (!opal.is_object()) throw std::invalid_argument("opal: not an object");
  OpalConfig c;
  // Passing the field itself as the fallback keeps its default when the key is absent.
  c.base_comid = opal.value("base_comid", c.base_comid);
  c.enterprise_comid = opal.value("enterprise_comid", c.enterprise_comid);
  c.opal1_comid = opal.value("opal1_comid", c.opal1_comid);
  c.features = opal.value("features", c.features);
  for (const std::string& f : c.features)
    if (!Known(f, kFeatureNames)) throw std::invalid_argument("opal: unknown feature " + f);
  c.locking_enabled = opal.value("locking_enabled", c.locking_enabled);
  c.read_locked = opal.value("read_locked", c.read_locked);
  c.write_locked = opal.value("write_locked", c.write_locked);
  c.lock_on_reset = opal.value("lock_on_reset", c.lock_on_reset);
  std::string key = opal.value("admin1_key", std::string());
  if (!key.empty()) {
    std::vector<uint8_t> bytes = HexBytes(key);
    // Checked before the copy, which would otherwise run past the 32-byte array.
    if (bytes.size() != c.admin1_key.size())
      throw std::invalid_argument("opal: admin1_key must be 64 hex digits");
    std::copy(bytes.begin(), bytes.end(), c.admin1_key.begin());
  }
  c.try_limit = opal.value("try_limit", c.try_limit);
  c.tries = opal.value("tries", c.tries);
  const nlohmann::json& answers = opal.contains("answers") ? opal.at("answers") : kNoAnswers;
  for (const auto& [method, answer] : answers.items()) {
    if (!Known(method, kMethodNames)) throw std::invalid_argument("opal: unknown method " + method);
    OpalAnswer a;
    if (answer.contains("status")) a.status = answer["status"].get<uint8_t>();
    // An empty "hex" still sets the payload, to no bytes, which differs from leaving it out.
    if (answer.contains("hex")) a.payload = HexBytes(answer["hex"].get<std::string>());
    if (answer.contains("cut")) a.cut = answer["cut"].get<uint32_t>();
    c.answers[method] = a;
  }
  return c;
}

std::array<uint8_t, 32> DeriveOpalKey(const std::string& credential) {
  std::array<uint8_t, 32> key{};
  const unsigned char salt[20] = {};
  if (PKCS5_PBKDF2_HMAC_SHA1(credential.data(), static_cast<int>(credential.size()), salt,
                             sizeof(salt), 75000, static_cast<int>(key.size()), key.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return key;
}

std::string HexText(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    // High half first, so 0x0A becomes "0A".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace sim
