/*
 * Pins the on-drive layout and the order of the judging rules. The layout tests compare computed
 * places and raw header bytes with fixed numbers. The judging tests mostly start from the matching
 * header and configuration made in SetUp, change something and expect the verdict of the first
 * rule that applies. A change meant for a rule behind the header checksum therefore has to refresh
 * that checksum.
 */
#include "engine/raid/meta_header.h"

#include <cstring>

#include <gtest/gtest.h>

#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

TEST(MetaLayoutTest, AreaLocation) {
  // Reader that knows only the capacity: rounded down to 4 KiB, less 64 MiB.
  EXPECT_EQ(MetadataAreaOffsetForCapacity(1000204886528ull), 1000137777152ull);
  // 64 MiB is exactly the size of the area, so nothing remains in front of it.
  EXPECT_EQ(MetadataAreaOffsetForCapacity(64ull << 20), 0u);

  const struct {
    uint64_t capacity, restricted, usable;
  } kCases[] = {
      {1000204886528ull / 512, 0, 1000137777152ull / 512},  // the same place
      {131072 + 15, 0, 8},                                  // rounded down to 8 sectors
      {131072, 0, 0},                                       // not larger than the area
      {1000000, 500003, 500000},                            // restricted below: rounded down
      {1000000, 2000000, 1000000 - 131072},                 // restricted above: ignored
  };
  // The first capacity is 1953525169 sectors, one past a multiple of 8: the odd sector is dropped
  // and 131072 are subtracted, which leaves 1953394096.
  for (const auto& c : kCases) {
    EXPECT_EQ(MetadataUsableSectors(c.capacity, c.restricted), c.usable) << c.capacity;
  }
  EXPECT_EQ(kMetadataRegions[kMetaHeaderRegion].offset, 0u);
  EXPECT_EQ(kMetadataRegions[kMetaConfigRegion].offset, 4096u);
  EXPECT_EQ(kMetadataRegions[kMetaConfigRegion].size, 2097152u);
}

TEST(MetaHeaderTest, BuiltHeaderBytes) {
  EXPECT_EQ(MetaCrc32("123456789", 9), 0xCBF43926u);  // the IEEE check value

  std::string config = "config bytes";
  TolvaMetaHeader header =
      BuildMetaHeader(1700000000, 0x1122334455667788ull, 0x99aabbccddeeff00ull, config);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
  EXPECT_EQ(std::memcmp(bytes, "Tolvamark Magic\0", 16), 0);
  uint64_t version;
  std::memcpy(&version, bytes + 24, 8);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(bytes[40], 0x88);  // uuid_low, least significant byte first
  EXPECT_EQ(bytes[48], 0x00);
  uint32_t size, conf_crc, header_crc;
  std::memcpy(&size, bytes + 56, 4);
  std::memcpy(&conf_crc, bytes + 60, 4);
  std::memcpy(&header_crc, bytes + 64, 4);
  EXPECT_EQ(size, config.size());
  EXPECT_EQ(conf_crc, MetaCrc32(config.data(), config.size()));
  // The checksum stops at byte 63, just in front of its own field at 64.
  EXPECT_EQ(header_crc, MetaCrc32(bytes, 64));
  for (size_t i = 68; i < sizeof(header); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

class JudgeTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kLow = 0x2000000000000001ull;
  static constexpr uint64_t kHigh = 0x3000000000000002ull;

  // Epoch 7 and the uuid pair match what Judge expects by default, so the untouched fixture is
  // judged kCurrent.
  void SetUp() override {
    tvapi::TolvaConfig config;
    config.set_config_epoch(7);
    config.set_uuid_low(kLow);
    config.set_uuid_high(kHigh);
    region1_ = config.SerializeAsString();
    header_ = BuildMetaHeader(1, kLow, kHigh, region1_);
  }

  MetaCopyVerdict Judge(const TolvaMetaHeader* header, uint64_t epoch = 7) {
    auto reader = [this](uint64_t length, std::string* bytes) {
      if (!readable_) return false;
      *bytes = region1_.substr(0, length);
      // Pads with zeros when the header asks for more than region1_ holds, so that a wrong length
      // fails at the checksum and not as an unreadable region.
      bytes->resize(length);
      return true;
    };
    uint64_t copy_epoch = 0;
    return JudgeMetaCopy(header, reader, {epoch, kLow, kHigh}, &copy_epoch);
  }

  std::string region1_;
  TolvaMetaHeader header_;
  bool readable_ = true;
};

TEST_F(JudgeTest, RulesInOrder) {
  EXPECT_EQ(Judge(&header_), MetaCopyVerdict::kCurrent);
  EXPECT_EQ(Judge(&header_, 8), MetaCopyVerdict::kOutdated);
  EXPECT_EQ(Judge(&header_, 6), MetaCopyVerdict::kAhead);
  EXPECT_EQ(Judge(nullptr), MetaCopyVerdict::kUnreadable);

  struct Damage {
    const char* what;
    void (*apply)(TolvaMetaHeader*);
    MetaCopyVerdict verdict;
  };
  // The version case keeps the old checksum and still gives kBadVersion, since the version is
  // tested first. Rsvd starts at byte 68, outside the checksum, so changing it leaves the copy
  // current.
  const Damage kDamages[] = {
      {"magic", [](TolvaMetaHeader* h) { h->Magic[15] = 'x'; }, MetaCopyVerdict::kNoCopy},
      {"version", [](TolvaMetaHeader* h) { h->Version = 2; }, MetaCopyVerdict::kBadVersion},
      {"byte in 0..63", [](TolvaMetaHeader* h) { h->Timestamp ^= 1; },
       MetaCopyVerdict::kBadHeaderCrc},
      {"rsvd", [](TolvaMetaHeader* h) { h->Rsvd[100] = 1; }, MetaCopyVerdict::kCurrent},
      {"uuid",
       [](TolvaMetaHeader* h) {
         h->UuidLow ^= 1;
         // HeaderCrc covers the uuid, so without a new checksum the verdict would be
         // kBadHeaderCrc.
         h->HeaderCrc = MetaHeaderCrc(*h);
       },
       MetaCopyVerdict::kForeign},
      {"too large",
       [](TolvaMetaHeader* h) {
         // One byte more than the region holds; the length test refuses it before the reader is
         // called.
         h->TolvaConfSize = 2097153;
         h->HeaderCrc = MetaHeaderCrc(*h);
       },
       MetaCopyVerdict::kUnreadable},
      {"conf crc",
       [](TolvaMetaHeader* h) {
         h->TolvaConfCrc ^= 1;
         h->HeaderCrc = MetaHeaderCrc(*h);
       },
       MetaCopyVerdict::kBadConfigCrc},
  };
  for (const Damage& d : kDamages) {
    TolvaMetaHeader damaged = header_;
    d.apply(&damaged);
    EXPECT_EQ(Judge(&damaged), d.verdict) << d.what;
  }
  readable_ = false;
  EXPECT_EQ(Judge(&header_), MetaCopyVerdict::kUnreadable);
}

TEST_F(JudgeTest, InterruptedSaveIsDamagedNotOutdated) {
  // The header of a new save is written, the configuration bytes are not yet.
  tvapi::TolvaConfig newer;
  newer.set_config_epoch(8);
  newer.set_uuid_low(kLow);
  TolvaMetaHeader next = BuildMetaHeader(2, kLow, kHigh, newer.SerializeAsString() + "pad");
  // The region still holds the epoch 7 bytes, which would be outdated against 8, but the checksum
  // test comes before the epoch.
  EXPECT_EQ(Judge(&next, 8), MetaCopyVerdict::kBadConfigCrc);
}

TEST_F(JudgeTest, OlderFormSkipsChecksumsAndUuid) {
  TolvaMetaHeader old;
  std::memset(&old, 0, sizeof(old));
  std::memcpy(old.Magic, kMetaMagic, 16);
  old.Reserved_1 = static_cast<uint32_t>(region1_.size());
  old.UuidLow = 12345;  // not looked at
  // Version, both checksums and UuidHigh are 0 here and none is tested; the decoded epoch 7
  // decides.
  EXPECT_EQ(Judge(&old), MetaCopyVerdict::kCurrent);
  region1_ = "garbage that does not decode \xff\xff\xff";
  old.Reserved_1 = static_cast<uint32_t>(region1_.size());
  // Without a checksum test, decoding is the first step to notice bad bytes.
  EXPECT_EQ(Judge(&old), MetaCopyVerdict::kUndecodable);
}

}  // namespace
}  // namespace tolva
