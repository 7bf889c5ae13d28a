// simctl nvme corrupt: flips every byte of one block on an SSD's backing
// store, as media corruption that the drive itself does not notice. The
// store is the SSD's file in the machine folder, which the SSD model of a
// running process reads afresh on every command.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/machine/nvme_identity.h"
#include "sim/tools/simctl/verb.h"

namespace sim::simctl {

// "nvme2" (as `simctl show` lists them), a serial number or an NQN.
std::optional<nlohmann::json> FindSsd(Machine& m, const std::string& name) {
  for (const auto& s : m.State()->value("nvme", nlohmann::json::array())) {
    if (EqualsIgnoreCase(name, "nvme" + std::to_string(s.value("index", -1))) ||
        (!s.value("serial", "").empty() && name == s.value("serial", "")) ||
        (!s.value("nqn", "").empty() && name == s.value("nqn", "")))
      return s;
  }
  return std::nullopt;
}

namespace {

int Corrupt(const Args& args, std::ostream& out, std::ostream& err) {
  const auto& p = args.positional();
  if (p.size() != 2) {
    err << "simctl nvme corrupt: wants NAME LBA\n";
    return 2;
  }
  const std::string& name = p[0];
  if (p[1].empty() || p[1].size() > 19 ||
      p[1].find_first_not_of("0123456789") != std::string::npos) {
    err << "simctl nvme corrupt: LBA is a block number, not '" << p[1] << "'\n";
    return 2;
  }
  uint64_t lba = std::stoull(p[1]);
  Machine& m = OpenMachine();
  auto ssd = FindSsd(m, name);
  if (!ssd) {
    err << "simctl nvme corrupt: the machine has no SSD '" << name << "'\n";
    return 1;
  }
  std::string backing = ssd->value("backing", "");
  if (backing.empty()) {
    err << "simctl nvme corrupt: " << name << " has no backing store\n";
    return 1;
  }
  NvmeIdentity identity;
  ReadNvmeIdentity(*ssd, &identity);
  if (lba >= identity.blocks()) {
    err << "simctl nvme corrupt: " << name << " has " << identity.blocks() << " blocks; LBA " << lba
        << " is past its end\n";
    return 1;
  }
  const uint64_t size = identity.block_size();
  int fd = ::open(m.HostPath(backing).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    err << "simctl nvme corrupt: " << backing << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::vector<uint8_t> block(size, 0);
  auto at = static_cast<off_t>(lba * size);
  // Past the end of a sparse file the block reads as zeros.
  bool ok = ::pread(fd, block.data(), size, at) >= 0;
  for (uint8_t& b : block) b ^= 0xFF;
  ok = ok && ::pwrite(fd, block.data(), size, at) == static_cast<ssize_t>(size);
  int saved = errno;
  ::close(fd);
  if (!ok) {
    err << "simctl nvme corrupt: " << backing << ": " << std::strerror(saved) << "\n";
    return 1;
  }
  out << name << ": flipped the " << size << " bytes of block " << lba << "\n";
  return 0;
}

const Registration kCorrupt(
    {"nvme corrupt",
     "Flip every byte of block LBA on an SSD's backing store (NAME: nvmeN, serial or NQN)",
     "simctl nvme corrupt NAME LBA",
     {},
     Corrupt});

}  // namespace
}  // namespace sim::simctl
