/*
 * Exercises metadata region reads and writes, the wipe and the metadata check against a drive
 * backed by a sparse image file. The fixture makes a new drive for each test, and the tests
 * compare return codes with the raw bytes ReadAt finds in the image and with the number of
 * requests the drive has counted. The second fixture builds on the first by writing a
 * configuration copy and its header, which the tests then damage, replace or make unreadable. Its
 * offline_ counter tells verdicts that are only reported from those that also run the offline
 * callback.
 */
#include "engine/raid/metadata_region.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "engine/raid/test_file_drive.h"
#include "sim/machine/test_machine.h"
#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

constexpr uint64_t kCapacity = 256ull << 20;  // 256 MiB, sparse

// Tests work with absolute drive offsets, so area_ holds the start of the metadata area and region
// offsets are added to it.
class MetadataRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = std::make_unique<TestFileDrive>(machine_.folder() / "pd3.img", 3, kCapacity);
    area_ = drive_->area_offset();
  }
  void TearDown() override {
    // The drive goes first because its image lies in the machine's folder, which is kept for
    // inspection only after a failure.
    drive_.reset();
    if (HasFailure()) {
      std::cerr << "The machine stays in " << machine_.folder() << "\n";
      machine_.Keep();
    }
  }

  sim::TestMachine machine_;
  std::unique_ptr<TestFileDrive> drive_;
  uint64_t area_ = 0;
};

TEST_F(MetadataRegionTest, RegionsLandAtTheirOffsetsAndReadBack) {
  // The area takes the last 64 MiB: on this 256 MiB drive it starts at 192 MiB.
  EXPECT_EQ(area_, kCapacity - (64ull << 20));
  std::string header(4096, 'H');
  std::string config = "encoded configuration";
  ASSERT_EQ(write_metadata_region(*drive_, 0, header.data(), header.size()), 0);
  ASSERT_EQ(write_metadata_region(*drive_, 1, config.data(), config.size()), 0);
  // Reading the raw image proves placement, which a write and read sharing one wrong offset would
  // hide. Region 0 is one 4096-byte block, so region 1 starts at area_ + 4096.
  EXPECT_EQ(drive_->ReadAt(area_, 4096), header);
  EXPECT_EQ(drive_->ReadAt(area_ + 4096, config.size()), config);

  std::string back(config.size(), '\0');
  ASSERT_EQ(read_metadata_region(*drive_, 1, back.data(), back.size()), 0);
  EXPECT_EQ(back, config);
}

TEST_F(MetadataRegionTest, SizeLimits) {
  // Short transfers write whole 4 KiB blocks; nothing beyond the region.
  std::string small(100, 's');
  ASSERT_EQ(write_metadata_region(*drive_, 1, small.data(), small.size()), 0);
  // The 100 bytes are followed by 3996 zeros, which fills exactly one 4096-byte block.
  EXPECT_EQ(drive_->ReadAt(area_ + 4096, 4096), small + std::string(3996, '\0'));

  // Exactly 2 MiB is the largest transfer region 1 accepts; the byte pushed next makes it 2097153
  // and must give -132.
  std::string region1(2097152, 'c');
  EXPECT_EQ(write_metadata_region(*drive_, 1, region1.data(), region1.size()), 0);
  region1.push_back('c');
  // Taken after the last accepted write, so that an equal count later proves the refusals happened
  // before any I/O.
  int before = drive_->requests();
  EXPECT_EQ(write_metadata_region(*drive_, 1, region1.data(), region1.size()), -132);
  EXPECT_EQ(read_metadata_region(*drive_, 1, region1.data(), region1.size()), -132);
  std::string header(4097, 'h');
  EXPECT_EQ(write_metadata_region(*drive_, 0, header.data(), header.size()), -132);
  EXPECT_EQ(drive_->requests(), before);  // nothing written
  // A zero length succeeds without a request, so callers need not special-case empty data.
  EXPECT_EQ(read_metadata_region(*drive_, 0, header.data(), 0), 0);
  EXPECT_EQ(internal_write(*drive_, header.data(), 0, 0), 0);
  EXPECT_EQ(drive_->requests(), before);

  // With no usable space even one byte must be refused, both by the raw write and through a
  // region.
  TestFileDrive tiny(machine_.folder() / "tiny.img", 4, (64ull << 20) + 2048);  // usable: 0 bytes
  EXPECT_EQ(internal_write(tiny, header.data(), 0, 1), -132);
  EXPECT_EQ(read_metadata_region(tiny, 0, header.data(), 1), -132);
}

TEST_F(MetadataRegionTest, LegacyDrivesHaveNoMetadata) {
  drive_->set_flags(tvapi::PDF_NO_METADATA);
  std::string bytes(16, 'x');
  // The write reports success although nothing is stored, while the read reports -1, so a caller
  // cannot take the untouched buffer for metadata. Neither one issues a request.
  EXPECT_EQ(write_metadata_region(*drive_, 0, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(read_metadata_region(*drive_, 0, bytes.data(), bytes.size()), -1);
  EXPECT_EQ(drive_->requests(), 0);
}

TEST_F(MetadataRegionTest, IoFailurePassesThrough) {
  drive_->set_fail_io(true);
  std::string bytes(16, 'x');
  EXPECT_EQ(write_metadata_region(*drive_, 0, bytes.data(), bytes.size()), -5);
  EXPECT_EQ(read_metadata_region(*drive_, 0, bytes.data(), bytes.size()), -5);
}

TEST_F(MetadataRegionTest, WipeClearsTheHeaderOfHealthyDrivesOnly) {
  std::string header(4096, 'H');
  // At 40000 bytes the configuration runs from area_ + 4096 to area_ + 44096, well past the 32768
  // bytes that the wipe clears, so the test can see where the wipe stops.
  std::string config(40000, 'C');
  ASSERT_EQ(write_metadata_region(*drive_, 0, header.data(), header.size()), 0);
  ASSERT_EQ(write_metadata_region(*drive_, 1, config.data(), config.size()), 0);

  drive_->set_state(tvapi::PDS_FAILED);
  // A failed drive is skipped, yet the call still returns 0, so the return value alone does not
  // prove that anything was cleared.
  EXPECT_EQ(wipe_metadata(*drive_), 0);
  EXPECT_EQ(drive_->ReadAt(area_, 4096), header);

  drive_->set_state(tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(wipe_metadata(*drive_), 0);
  EXPECT_EQ(drive_->ReadAt(area_, 32768), std::string(32768, '\0'));
  EXPECT_EQ(drive_->ReadAt(area_ + 32768, 10), std::string(10, 'C'));  // beyond the wipe
}

class CheckMetadataTest : public MetadataRegionTest {
 protected:
  static constexpr uint64_t kLow = 0x2000000000000011ull;
  static constexpr uint64_t kHigh = 0x3000000000000022ull;

  // Writes a copy of a configuration of `epoch` and returns its header.
  TolvaMetaHeader WriteCopy(uint64_t epoch, uint64_t low = kLow) {
    tvapi::TolvaConfig config;
    config.set_config_epoch(epoch);
    config_ = config.SerializeAsString();
    TolvaMetaHeader header = BuildMetaHeader(1, low, kHigh, config_);
    WriteHeader(header);
    EXPECT_EQ(write_metadata_region(*drive_, 1, config_.data(), config_.size()), 0);
    return header;
  }
  void WriteHeader(const TolvaMetaHeader& header) {
    EXPECT_EQ(write_metadata_region(*drive_, 0, &header, sizeof(header)), 0);
  }
  int Check(uint64_t epoch = 7) {
    // check_metadata takes the high half of the identifier first, whereas BuildMetaHeader takes
    // the low half first. Both are 64-bit integers, so the compiler would not notice a swap.
    return check_metadata(*drive_, epoch, kHigh, kLow, [this] { ++offline_; });
  }

  std::string config_;
  int offline_ = 0;
};

TEST_F(CheckMetadataTest, VerdictsAndWhichOnesTakeTheDriveOffline) {
  WriteCopy(7);
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(Check(8), -22);  // outdated
  EXPECT_EQ(Check(6), -22);  // ahead
  EXPECT_EQ(offline_, 0);

  TolvaMetaHeader header = WriteCopy(7);
  header.Version = 2;
  // The header checksum is recomputed after the change so that the version itself causes the
  // refusal, not a stale checksum.
  header.HeaderCrc = MetaHeaderCrc(header);
  WriteHeader(header);
  EXPECT_EQ(Check(), -22);
  header = WriteCopy(7);
  // Flipping one bit makes the stored configuration checksum wrong while the header stays
  // consistent, which isolates the check of the configuration bytes.
  header.TolvaConfCrc ^= 1;
  header.HeaderCrc = MetaHeaderCrc(header);
  WriteHeader(header);
  EXPECT_EQ(Check(), -22);
  EXPECT_EQ(offline_, 0);  // damaged copies are only reported

  WriteCopy(7, kLow + 1);
  EXPECT_EQ(Check(), -22);  // another configuration's copy
  EXPECT_EQ(offline_, 1);
  ASSERT_EQ(wipe_metadata(*drive_), 0);
  EXPECT_EQ(Check(), -22);  // no copy
  EXPECT_EQ(offline_, 2);
  drive_->set_fail_io(true);
  EXPECT_EQ(Check(), -22);  // unreadable
  EXPECT_EQ(offline_, 3);

  drive_->set_state(tvapi::PDS_FAILED);
  // I/O is still set to fail here, so a result of 0 shows that the state is tested before the
  // drive is read.
  EXPECT_EQ(Check(), 0);  // not checked
  drive_->set_state(tvapi::PDS_ONLINE);
  drive_->set_flags(tvapi::PDF_NO_METADATA);
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(offline_, 3);
}

TEST_F(CheckMetadataTest, OlderFormReadsItsLengthWithoutChecksums) {
  WriteCopy(7);
  TolvaMetaHeader old;
  std::memset(&old, 0, sizeof(old));
  std::memcpy(old.Magic, kMetaMagic, sizeof(old.Magic));
  // This form has only the magic and the configuration length, held in Reserved_1; its version and
  // checksums are zero and must not be compared.
  old.Reserved_1 = static_cast<uint32_t>(config_.size());
  WriteHeader(old);
  EXPECT_EQ(Check(), 0);
}

}  // namespace
}  // namespace tolva
