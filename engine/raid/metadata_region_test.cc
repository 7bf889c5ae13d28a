#include "engine/raid/metadata_region.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/raid/test_file_drive.h"
#include "sim/machine/machine.h"
#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

constexpr uint64_t kCapacity = 256ull << 20;  // 256 MiB, sparse

class MetadataRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("metadata_region_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    sim::Machine::CreateEmpty(dir_ / "machine");
    sim::Machine::UseFolder(dir_ / "machine");
    drive_ = std::make_unique<TestFileDrive>(dir_ / "pd3.img", 3, kCapacity);
    area_ = drive_->area_offset();
  }
  void TearDown() override {
    drive_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<TestFileDrive> drive_;
  uint64_t area_ = 0;
};

TEST_F(MetadataRegionTest, RegionsLandAtTheirOffsetsAndReadBack) {
  EXPECT_EQ(area_, kCapacity - (64ull << 20));
  std::string header(4096, 'H');
  std::string config = "encoded configuration";
  ASSERT_EQ(write_metadata_region(*drive_, 0, header.data(), header.size()), 0);
  ASSERT_EQ(write_metadata_region(*drive_, 1, config.data(), config.size()), 0);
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
  EXPECT_EQ(drive_->ReadAt(area_ + 4096, 4096), small + std::string(3996, '\0'));

  std::string region1(2097152, 'c');
  EXPECT_EQ(write_metadata_region(*drive_, 1, region1.data(), region1.size()), 0);
  region1.push_back('c');
  int before = drive_->requests();
  EXPECT_EQ(write_metadata_region(*drive_, 1, region1.data(), region1.size()), -132);
  EXPECT_EQ(read_metadata_region(*drive_, 1, region1.data(), region1.size()), -132);
  std::string header(4097, 'h');
  EXPECT_EQ(write_metadata_region(*drive_, 0, header.data(), header.size()), -132);
  EXPECT_EQ(drive_->requests(), before);  // nothing written
  EXPECT_EQ(read_metadata_region(*drive_, 0, header.data(), 0), 0);
  EXPECT_EQ(internal_write(*drive_, header.data(), 0, 0), 0);
  EXPECT_EQ(drive_->requests(), before);

  TestFileDrive tiny(dir_ / "tiny.img", 4, (64ull << 20) + 2048);  // usable: 0 bytes
  EXPECT_EQ(internal_write(tiny, header.data(), 0, 1), -132);
  EXPECT_EQ(read_metadata_region(tiny, 0, header.data(), 1), -132);
}

TEST_F(MetadataRegionTest, LegacyDrivesHaveNoMetadata) {
  drive_->set_flags(tvapi::PDF_NO_METADATA);
  std::string bytes(16, 'x');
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
  std::string config(40000, 'C');
  ASSERT_EQ(write_metadata_region(*drive_, 0, header.data(), header.size()), 0);
  ASSERT_EQ(write_metadata_region(*drive_, 1, config.data(), config.size()), 0);

  drive_->set_state(tvapi::PDS_FAILED);
  EXPECT_EQ(wipe_metadata(*drive_), 0);
  EXPECT_EQ(drive_->ReadAt(area_, 4096), header);

  drive_->set_state(tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(wipe_metadata(*drive_), 0);
  EXPECT_EQ(drive_->ReadAt(area_, 32768), std::string(32768, '\0'));
  EXPECT_EQ(drive_->ReadAt(area_ + 32768, 10), std::string(10, 'C'));  // beyond the wipe
}

}  // namespace
}  // namespace tolva
