// UTF-8 checks for the configuration: a protobuf string field that is not
// valid UTF-8 encodes, but fails to decode, so a configuration holding one
// could be saved and never loaded again.

#ifndef TOLVA_ENGINE_HOST_UTF8_TEXT_H_
#define TOLVA_ENGINE_HOST_UTF8_TEXT_H_

#include <string>

#include "common/utf8.h"

namespace google::protobuf {
class Message;
}

namespace tolva {

// The full name of the first string field (map keys and values included, in
// nested messages too) of `message` that is not valid UTF-8, or empty text.
// Only the name is returned, never the value, so it is safe to log.
std::string FindInvalidUtf8Field(const google::protobuf::Message& message);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_UTF8_TEXT_H_
