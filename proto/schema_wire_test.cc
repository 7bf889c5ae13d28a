// Wire-level checks of the schema: the fields a transcription easily gets wrong, the numbering
// rules over every descriptor, exact encodings, and the parse rules the engine relies on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tolvaapi_async.pb.h"
#include "tolvaapi_async_service.pb.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_private_service.pb.h"
#include "tolvaapi_public.pb.h"
#include "tolvaapi_public_service.pb.h"

namespace tvapi {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// "12 04 08 00" -> bytes.
std::string Bytes(const std::string& hex) {
  // Each byte needs exactly two digits side by side. Spaces between pairs are skipped in any
  // number, so a case may set its entries apart with a double space. A pair that does not start
  // with a hex digit makes std::stoi throw, which fails the test.
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The reverse of Bytes, in one fixed form: lower case, one space between bytes, none at the ends.
// Expected strings compared with its result must be written the same way.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned keeps the table index in range: 0xff gives 15 and 15, while a
  // signed char would give a negative index.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// "uint32", "repeated int32", "tvapi.CCTask", "map<int32, string>".
std::string TypeOf(const FieldDescriptor* field) {
  // message_type() and enum_type() are null for fields of other kinds, so a plain field falls
  // through to its proto type name, such as uint32.
  auto scalar = [](const FieldDescriptor* f) -> std::string {
    if (f->message_type() != nullptr) return f->message_type()->full_name();
    if (f->enum_type() != nullptr) return f->enum_type()->full_name();
    return f->type_name();
  };
  // Maps must be tested first. On the wire and in the descriptor a map is a repeated field of a
  // generated entry message, so the last line would report pd_id_map as "repeated
  // tvapi.TolvaConfig.PdIdMapEntry".
  if (field->is_map()) {
    const Descriptor* entry = field->message_type();
    return "map<" + scalar(entry->map_key()) + ", " + scalar(entry->map_value()) + ">";
  }
  return (field->is_repeated() ? "repeated " : "") + scalar(field);
}

// Gives null for a name that no schema linked into this program declares; the caller has to check
// before using it.
const Descriptor* FindMessage(const std::string& name) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName(name);
}

TEST(SchemaWireTest, TrapFields) {
  struct Case {
    const char* message;
    const char* field;
    int number;
    const char* type;
  } cases[] = {
      // Sibling records numbered apart from their public twins.
      {"tvapi.ExtendedVirtualDriveCreateReply", "vd_id", 1, "int32"},
      {"tvapi.ExtendedVirtualDriveCreateReply", "vd_uuid", 2, "uint64"},
      {"tvapi.ExtendedVirtualDriveCreateRequest", "dg_id", 2, "int32"},
      {"tvapi.ExtendedVirtualDriveCreateRequest", "force_clean", 6, "bool"},
      {"tvapi.TestReply", "total_cpu_request", 2, "int32"},
      {"tvapi.TestReply", "inflight_gpu_request", 3, "int32"},
      {"tvapi.PhysicalDriveAbstract", "pd_id", 2, "uint32"},
      {"tvapi.PhysicalDriveAbstract", "is_locating", 10, "bool"},
      {"tvapi.PhysicalDriveAbstract", "serial", 2045, "string"},
      {"tvapi.PhysicalDriveAbstract", "numa_node", 2046, "int32"},
      {"tvapi.PhysicalDriveAbstract", "uuid", 2047, "uint64"},
      // Signedness that changes from message to message.
      {"tvapi.PhysicalDriveCreateParameter", "pd_ids", 4, "repeated int32"},
      {"tvapi.PhysicalDriveDeleteParameter", "pd_ids", 1, "repeated uint32"},
      {"tvapi.PhysicalDriveConfig", "dg_id", 2, "int32"},
      {"tvapi.VirtualDriveConfig", "cache_dg_vd_id", 14, "int32"},
      {"tvapi.CCConfig", "base_epoch", 2, "uint64"},
      {"tvapi.CCConfig", "excluded_dgs", 4, "repeated uint32"},
      {"tvapi.ConsistencyCheckSetting", "schedule_base_epoch", 2, "int64"},
      {"tvapi.ConsistencyCheckSubTask", "dg_id", 1, "uint32"},
      {"tvapi.PhysicalDrive", "pd_id", 2, "int32"},
      {"tvapi.MDPhysicalDrive", "id", 1, "int32"},
      {"tvapi.MDPhysicalDrive", "part_table", 7, "bytes"},
      // Numbers after a gap.
      {"tvapi.TolvaConfig", "config_ver", 8, "uint32"},
      {"tvapi.TolvaConfig", "tolva_ver", 16, "uint64"},
      {"tvapi.PhysicalDriveConfig", "uuid", 13, "uint64"},
      {"tvapi.DriveGroupConfig", "uuid", 29, "uint64"},
      {"tvapi.VirtualDriveConfig", "uuid", 19, "uint64"},
      {"tvapi.ManagedResourcesInfo", "cc_info", 8, "tvapi.ConsistencyCheck"},
      {"tvapi.PhysicalDrive", "lba_shift", 26, "int32"},
      {"tvapi.PhysicalDrive", "sed_state", 33, "tvapi.SedState"},
      {"tvapi.Controller", "numa_node", 7, "int32"},
      {"tvapi.Controller", "pcie_link", 14, "tvapi.PCIeLink"},
      {"tvapi.VirtualDrive", "block_num", 6, "uint64"},
      {"tvapi.VirtualDrive", "sync_status", 15, "float"},
      {"tvapi.PhysicalDrive", "hotspares", 24, "repeated uint64"},
      // Map key and value types.
      {"tvapi.TolvaConfig", "pd_map", 1, "map<string, tvapi.PhysicalDriveConfig>"},
      {"tvapi.TolvaConfig", "pd_id_map", 2, "map<int32, string>"},
      {"tvapi.TolvaConfig", "hotspares", 5, "map<int32, tvapi.HotsparePDs>"},
      {"tvapi.TolvaConfig", "pd_map_v3", 11, "map<int32, tvapi.PhysicalDriveConfig>"},
      {"tvapi.CCConfig", "dg_cc_error", 6, "map<uint32, bool>"},
      {"tvapi.MDConfig", "pd_map", 1, "map<uint32, tvapi.MDPhysicalDrive>"},
      {"tvapi.MDConfig", "dg_map", 2, "map<uint32, tvapi.MDDriveGroup>"},
      {"tvapi.MDPhysicalDrive", "md_part_map", 8, "map<string, uint32>"},
      {"tvapi.MDDriveGroup", "pds", 3, "map<int32, string>"},
      {"tvapi.ExportedTargetConfig", "subsystems", 6,
       "map<string, tvapi.ExportedTargetConfig.Subsystem>"},
      {"tvapi.DriveGroup", "attrs", 10, "map<string, string>"},
      {"tvapi.RemoteTarget", "nqn_ns_wwids", 7, "map<string, tvapi.NqnNamespace>"},
      {"tvapi.ConsistencyCheck", "cur_tasks", 2,
       "map<uint32, tvapi.ConsistencyCheckTaskInfo>"},
  };
  // The lookups use ASSERT because the next line dereferences their result, so a missing name ends
  // the test. A wrong number or type uses EXPECT, and the remaining rows are still checked.
  for (const Case& c : cases) {
    const Descriptor* message = FindMessage(c.message);
    ASSERT_NE(message, nullptr) << c.message;
    const FieldDescriptor* field = message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(field->number(), c.number) << c.message << "." << c.field;
    EXPECT_EQ(TypeOf(field), c.type) << c.message << "." << c.field;
  }
}

TEST(SchemaWireTest, TrapEnumValues) {
  const auto* resource = ResourceType_descriptor();
  EXPECT_EQ(resource->FindValueByName("SERVICE_STATUS")->number(), 10);
  // The hole at 9 matters to UnknownFieldsAndEnumValuesSurvive, which sends 9 as a resource kind
  // the schema does not know.
  EXPECT_EQ(resource->FindValueByNumber(9), nullptr);
  EXPECT_EQ(resource->value_count(), 10);
  // Declared out of numeric order.
  const auto* dg_flag = DriveGroupFlag_descriptor();
  // value(i) counts positions in the declaration, not enum numbers, so these two lines pin the
  // order in which the schema lists the flags.
  EXPECT_EQ(dg_flag->value(7)->name(), "DGF_SKIP_HEAD_STRIPE");
  EXPECT_EQ(dg_flag->value(8)->name(), "DGF_READONLY");
  EXPECT_EQ(PDF_NO_METADATA, 1 << 30);
}

TEST(SchemaWireTest, FilesImportsAndNumbering) {
  struct Case {
    const char* file;
    std::vector<std::string> imports;
  } cases[] = {
      {"tolvaapi_public.proto", {}},
      {"tolvaapi_public_service.proto", {"tolvaapi_public.proto"}},
      {"tolvaapi_private.proto", {"tolvaapi_public.proto"}},
      {"tolvaapi_private_service.proto", {"tolvaapi_public.proto", "tolvaapi_private.proto"}},
      {"tolvaapi_async.proto", {"tolvaapi_public.proto"}},
      {"tolvaapi_async_service.proto", {"tolvaapi_async.proto", "tolvaapi_public.proto"}},
  };
  for (const Case& c : cases) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(file, nullptr) << c.file;
    EXPECT_EQ(file->package(), "tvapi") << c.file;
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << c.file;
    // An empty options message serializes to zero bytes, so one size check covers every file
    // option at once.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << c.file << " declares file options";
    std::vector<std::string> imports;
    // Dependencies come in the order of the import lines, and the vectors are compared element by
    // element. Swapping two imports in a schema therefore fails the test, even though it changes
    // no type.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, c.imports) << c.file;

    // Every number that a message skips below its highest field is reserved, and no field
    // has explicit presence.
    std::function<void(const Descriptor*)> check = [&](const Descriptor* message) {
      int highest = 0;
      for (int i = 0; i < message->field_count(); ++i) {
        const FieldDescriptor* field = message->field(i);
        highest = std::max(highest, field->number());
        EXPECT_FALSE(field->has_optional_keyword()) << field->full_name();
      }
      // The scan stops below the highest field, since numbers above it are free for new fields.
      // For PhysicalDriveAbstract, whose highest field is at least 2047, each unused number from 1
      // to 2046 has to be reserved. A message without fields leaves highest at 0 and skips the
      // loop.
      for (int number = 1; number < highest; ++number) {
        if (message->FindFieldByNumber(number) != nullptr) continue;
        EXPECT_TRUE(message->IsReservedNumber(number))
            << message->full_name() << " skips " << number << " without reserving it";
      }
      // The call goes through the std::function captured by reference, which is how the lambda can
      // reach itself. Nested types include the generated map entries; their fields are 1 and 2, so
      // they pass without reserved numbers.
      for (int i = 0; i < message->nested_type_count(); ++i) check(message->nested_type(i));
    };
    for (int i = 0; i < file->message_type_count(); ++i) check(file->message_type(i));
  }
}

TEST(SchemaWireTest, ExactEncodings) {
  struct Case {
    const char* what;
    std::function<std::string()> encode;
    const char* hex;
  } cases[] = {
      {"pd_id_map {0: \"\"} writes key and value",
       [] {
         // Tag 12 is field 2 with wire type 2 (2 << 3 | 2), then length 4. Inside, 08 00 is key 0
         // and 12 00 the empty string. Plain proto3 fields at these values would be left out, but
         // a map entry writes both.
         TolvaConfig c;
         (*c.mutable_pd_id_map())[0] = "";
         return c.SerializeAsString();
       },
       "12 04 08 00 12 00"},
      {"hotspares key -1 is a ten-byte varint",
       [] {
         // Indexing alone creates the entry, with an empty HotsparePDs. A negative int32 is
         // sign-extended to 64 bits, which takes ten groups of 7 bits. The length 0d is 13: the
         // key tag, ten key bytes and the two bytes 12 00.
         TolvaConfig c;
         (*c.mutable_hotspares())[-1];
         return c.SerializeAsString();
       },
       "2a 0d 08 ff ff ff ff ff ff ff ff ff 01 12 00"},
      {"dg_cc_error {3: false} writes the false value",
       [] {
         // Field 6 gives tag 32. The trailing 10 00 is the false value, so a reader can tell a
         // group recorded as false from a group with no entry.
         CCConfig c;
         (*c.mutable_dg_cc_error())[3] = false;
         return c.SerializeAsString();
       },
       "32 04 08 03 10 00"},
      {"a new drive's dg_id -1",
       [] {
         // The field is a plain int32, so -1 costs ten bytes after tag 10. Setting 0 instead would
         // write nothing, and a reader can't tell group 0 from an unset dg_id.
         PhysicalDriveConfig c;
         c.set_dg_id(-1);
         return c.SerializeAsString();
       },
       "10 ff ff ff ff ff ff ff ff ff 01"},
      {"three engine-chosen ids, packed",
       [] {
         // Packing writes one tag, 22 for field 4, and one length for the whole list: 1e is 30,
         // three values of ten bytes each.
         PhysicalDriveCreateParameter p;
         for (int i = 0; i < 3; ++i) p.add_pd_ids(-1);
         return p.SerializeAsString();
       },
       "22 1e ff ff ff ff ff ff ff ff ff 01 ff ff ff ff ff ff ff ff ff 01 "
       "ff ff ff ff ff ff ff ff ff 01"},
      {"two-byte tags of 2045 to 2047",
       [] {
         // Field 2045 as a string has the tag 2045 << 3 | 2 = 16362. Its low 7 bits are 6a, sent
         // as ea with the continuation bit, and the rest is 7f. A two-byte varint ends at 16383,
         // so 2047 is the last field number whose tag fits in two bytes.
         PhysicalDriveAbstract a;
         a.set_serial("s");
         a.set_numa_node(1);
         a.set_uuid(2);
         return a.SerializeAsString();
       },
       "ea 7f 01 73 f0 7f 01 f8 7f 02"},
      {"a kernel counter of 2^31 lands negative",
       [] {
         // The cast turns 0x80000000 into -2147483648, which is sign-extended to ffffffff80000000
         // before encoding. The four 80 bytes carry the 28 low zero bits, and f8 carries the next
         // seven, in which bit 31 is the first one set.
         TestReply r;
         r.set_total_gpu_request(static_cast<int32_t>(0x80000000u));
         return r.SerializeAsString();
       },
       "08 80 80 80 80 f8 ff ff ff ff 01"},
      {"stripe cache DG1/VD2",
       [] {
         // The group sits in the upper 16 bits and the drive in the lower: 1 << 16 | 2 is 65538.
         // In groups of 7 bits, lowest first, that is 2, 0 and 4, hence 82 80 04 after tag 70 for
         // field 14.
         VirtualDriveConfig c;
         c.set_cache_dg_vd_id(1 << 16 | 2);
         return c.SerializeAsString();
       },
       "70 82 80 04"},
      {"change kinds, packed",
       [] {
         // TOLVA_PD is 0 and is still written, because list elements keep their place. A singular
         // enum field at 0 would be omitted. The last 0a is the value 10 of SERVICE_STATUS, not
         // another tag.
         ResourceChangeInfo r;
         r.add_types(TOLVA_PD);
         r.add_types(TOLVA_DG);
         r.add_types(SERVICE_STATUS);
         return r.SerializeAsString();
       },
       "0a 03 00 01 0a"},
      {"messages at their defaults write nothing",
       [] {
         // The strings are joined, so a single byte written by any of these messages makes the
         // comparison fail.
         return TolvaConfig().SerializeAsString() + MDConfig().SerializeAsString() +
                TestRequest().SerializeAsString() + TestReply().SerializeAsString() +
                ExtendedVersionRequest().SerializeAsString() +
                ManagedResourcesInfo().SerializeAsString();
       },
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.encode()), c.hex) << c.what;
}

TEST(SchemaWireTest, UnknownFieldsAndEnumValuesSurvive) {
  struct Case {
    const char* what;
    google::protobuf::Message* message;
    const char* hex;
  };
  TolvaConfig config;
  PhysicalDriveConfig drive;
  ResourceChangeInfo change;
  // In the first row 40 04 is config_ver 4, and 98 06 is the tag 792, field 99 as a varint. The
  // known field stands first because unknown fields are written after the known ones; the other
  // order would not come back byte for byte.
  Case cases[] = {
      {"undeclared field 99 of TolvaConfig", &config, "40 04 98 06 05"},
      {"a value in the reserved number 7", &config, "38 01"},
      {"pd_type 99", &drive, "38 63"},
      {"resource kind 9", &change, "0a 01 09"},
  };
  for (const Case& c : cases) {
    // ParseFromString clears the message first, so the second row does not see what the first one
    // left in config.
    ASSERT_TRUE(c.message->ParseFromString(Bytes(c.hex))) << c.what;
    EXPECT_EQ(Hex(c.message->SerializeAsString()), c.hex) << c.what;
  }
  ASSERT_TRUE(drive.ParseFromString(Bytes("38 63")));
  // Proto3 enums are open: the accessor returns the undeclared number itself, so code that
  // switches on pd_type has to expect values outside the declared ones.
  EXPECT_EQ(static_cast<int>(drive.pd_type()), 99);
}

TEST(SchemaWireTest, RepeatedKindsReadPackedAndUnpacked) {
  ResourceChangeInfo packed, unpacked;
  // Both inputs hold the kinds 0 and 1. The packed form has one tag 0a and a length of 2; the
  // unpacked form repeats the varint tag 08 before each value.
  ASSERT_TRUE(packed.ParseFromString(Bytes("0a 02 00 01")));
  ASSERT_TRUE(unpacked.ParseFromString(Bytes("08 00 08 01")));
  ASSERT_EQ(unpacked.types_size(), 2);
  EXPECT_EQ(unpacked.types(1), TOLVA_DG);
  // The serializer writes the packed form whichever form was read, so a message read unpacked
  // changes its bytes when saved.
  EXPECT_EQ(packed.SerializeAsString(), unpacked.SerializeAsString());
}

TEST(SchemaWireTest, MapEntryParseRules) {
  // Key 1 twice: the second entry replaces the first whole (mode is not kept).
  TolvaConfig twice;
  // The first entry holds dg_id 1, name "a" and mode 4; the second holds the name "b" alone.
  // Entries are not merged, so mode falls back to its default.
  ASSERT_TRUE(twice.ParseFromString(
      Bytes("1a 0b 08 01 12 07 08 01 12 01 61 18 04  1a 07 08 01 12 03 12 01 62")));
  ASSERT_EQ(twice.dg_map_size(), 1);
  EXPECT_EQ(twice.dg_map().at(1).name(), "b");
  EXPECT_EQ(twice.dg_map().at(1).mode(), DGM_UNKNOWN);

  TolvaConfig key_only;
  // The entry has key 5 and no value field. It is still stored, with the value at its default.
  ASSERT_TRUE(key_only.ParseFromString(Bytes("12 02 08 05")));
  EXPECT_EQ(key_only.pd_id_map().at(5), "");

  TolvaConfig value_only;
  // Without a key field the entry lands under key 0, where it would replace a real entry for 0
  // that came earlier.
  ASSERT_TRUE(value_only.ParseFromString(Bytes("2a 06 12 04 0a 02 61 62")));
  ASSERT_EQ(value_only.hotspares().count(0), 1u);
  EXPECT_EQ(value_only.hotspares().at(0).pd_guids(0), "ab");

  TolvaConfig reversed;
  // Here the value (12 01 78) comes before the key (08 07); the parser accepts either order.
  ASSERT_TRUE(reversed.ParseFromString(Bytes("12 05 12 01 78 08 07")));
  EXPECT_EQ(reversed.pd_id_map().at(7), "x");

  // An unknown field inside an entry is dropped on the next save.
  TolvaConfig extra;
  // The bytes 18 05 are field 3 of the entry. Map entries keep no unknown fields, unlike the
  // messages in UnknownFieldsAndEnumValuesSurvive, so the entry length shrinks from 7 to 5.
  ASSERT_TRUE(extra.ParseFromString(Bytes("12 07 08 01 12 01 78 18 05")));
  EXPECT_EQ(Hex(extra.SerializeAsString()), "12 05 08 01 12 01 78");
}

TEST(SchemaWireTest, MergeReplacesMapValuesWhole) {
  TolvaConfig destination, source;
  DriveGroupConfig& old_group = (*destination.mutable_dg_map())[2];
  old_group.set_dg_id(2);
  old_group.set_name("old");
  old_group.set_block_num(10);
  (*destination.mutable_dg_map())[3].set_dg_id(3);
  DriveGroupConfig& new_group = (*source.mutable_dg_map())[2];
  new_group.set_dg_id(2);
  new_group.set_mode(DGM_RAID5);

  // For a singular sub-message MergeFrom would combine the fields, but a map value is overwritten
  // by key. Group 2 thus loses its name and block_num, while group 3, which the source lacks,
  // stays.
  destination.MergeFrom(source);
  EXPECT_EQ(destination.dg_map_size(), 2);
  EXPECT_EQ(destination.dg_map().at(2).SerializeAsString(), new_group.SerializeAsString());
}

// Collects protobuf's error log while alive.
class CapturedProtobufLog {
 public:
  // SetLogHandler returns the handler it replaces. The destructor puts that one back, so objects
  // whose lifetimes overlap must end in reverse order of creation.
  CapturedProtobufLog() { previous_ = google::protobuf::SetLogHandler(&Handle); }
  ~CapturedProtobufLog() {
    google::protobuf::SetLogHandler(previous_);
    text().clear();
  }
  // The handler is a plain function pointer with no context argument, so the text has to be static
  // and is shared by all instances. The destructor empties it, which gives the next instance a
  // clean start.
  static std::string& text() {
    static std::string log;
    return log;
  }

 private:
  static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    text() += message + "\n";
  }
  google::protobuf::LogHandler* previous_;
};

TEST(SchemaWireTest, InvalidUtf8FailsTheParseAndNamesTheField) {
  TolvaConfig config;
  HotsparePDs spares;
  DriveGroupConfig group;
  FailedIDStatus failed;
  EventInfo event;
  struct Case {
    google::protobuf::Message* message;
    const char* hex;
    const char* field;
  } cases[] = {
      {&config, "0a 03 0a 01 ff", "tvapi.TolvaConfig.PdMapEntry.key"},
      {&config, "12 05 08 01 12 01 ff", "tvapi.TolvaConfig.PdIdMapEntry.value"},
      {&config, "1a 09 08 01 12 05 42 03 12 01 ff",
       "tvapi.DriveGroupConfig.PhysicalDrivesMapEntry.value"},
      {&spares, "0a 01 ff", "tvapi.HotsparePDs.pd_guids"},
      {&group, "12 02 c3 28", "tvapi.DriveGroupConfig.name"},
      {&failed, "1a 01 ff", "tvapi.FailedIDStatus.error_message"},
      {&event, "32 03 0a 01 ff", "tvapi.EventInfo.EventKeysEntry.key"},
  };
  for (const Case& c : cases) {
    // A new capture for each row makes sure that the field name found below was logged by this
    // row's parse.
    CapturedProtobufLog log;
    EXPECT_FALSE(c.message->ParseFromString(Bytes(c.hex))) << c.field;
    EXPECT_NE(log.text().find(c.field), std::string::npos) << c.field << ": " << log.text();
  }

  // Bytes fields carry anything.
  MDPhysicalDrive md;
  // Tag 3a is part_table, field 7, declared as bytes and therefore not checked for UTF-8.
  EXPECT_TRUE(md.ParseFromString(Bytes("3a 02 ff fe")));
}

TEST(SchemaWireTest, InvalidUtf8IsWrittenUnchangedAndLogged) {
  CapturedProtobufLog log;
  ExportTarget target;
  target.set_ip("\xff");
  // Writing differs from parsing: the bad string is logged but still serialized, here as field 8
  // with length 1. Parsing proto3 strings is strict, so such a message can be saved and then fail
  // to load.
  EXPECT_EQ(Hex(target.SerializeAsString()), "42 01 ff");
  EXPECT_NE(log.text().find("tvapi.ExportTarget.ip"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tvapi
