// The older stored form of self-encrypting-drive keys, read so that files
// written before keys were sealed (see protected_sed_key.h) still give their
// keys; a load seals them. It is an obfuscation, not a protection: anyone
// who has this code undoes it.
//
// A key is combined by exclusive or with its drive's identifier read
// backwards (byte i of the key with byte n-1-(i mod n) of the n-byte
// identifier), and the combined bytes are written as kHexForm followed by
// their hexadecimal digits. The hex form keeps the protobuf string field valid
// UTF-8 whatever the key holds (a field that is not UTF-8 makes the whole
// configuration undecodable), and it tells a stored key from the clear keys
// that older files kept in drive records. Older files' key maps hold the
// combined bytes directly; they are still read.

#ifndef TOLVA_ENGINE_HOST_SED_KEY_CODEC_H_
#define TOLVA_ENGINE_HOST_SED_KEY_CODEC_H_

#include <string>
#include <string_view>

namespace tolva {

inline constexpr std::string_view kHexForm = "\x7fhex:";

// The exclusive-or combination; applying it twice restores the key. An empty
// identifier leaves the key as it is.
std::string CombineSedKey(std::string_view key, std::string_view identifier);

// Key text -> stored text (the hex form).
std::string EncodeSedKey(std::string_view key, std::string_view identifier);

// True when `stored` is in the hex form.
bool IsHexForm(std::string_view stored);

// Stored text -> key text; reads the hex form and the plain combined bytes.
std::string DecodeSedKey(std::string_view stored, std::string_view identifier);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SED_KEY_CODEC_H_
