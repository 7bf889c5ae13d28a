/*
 * Walks a protobuf message through reflection, depth first and in field number order, and stops at
 * the first string that is not valid UTF-8.
 */
#include "engine/host/utf8_text.h"

#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace tolva {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

}  // namespace

std::string FindInvalidUtf8Field(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are present; an unset string needs no check.
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    // Tests type() and not cpp_type(), because bytes fields share the C++ string type and may hold
    // arbitrary data.
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (!IsValidUtf8(reflection->GetRepeatedString(message, field, i)))
            return field->full_name();
        }
      } else if (!IsValidUtf8(reflection->GetString(message, field))) {
        return field->full_name();
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map fields are repeated entry messages with a key and a value field.
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          // An empty result means the nested message passed. A bad name goes up unchanged, so the
          // caller sees the innermost field, without an index for repeated ones.
          std::string bad = FindInvalidUtf8Field(reflection->GetRepeatedMessage(message, field, i));
          if (!bad.empty()) return bad;
        }
      } else {
        std::string bad = FindInvalidUtf8Field(reflection->GetMessage(message, field));
        if (!bad.empty()) return bad;
      }
    }
  }
  return std::string();
}

}  // namespace tolva
