// simctl disk: the machine's disks, and raw reads and writes of them at any
// byte offset and length. A virtual drive's disk lives in the process that
// runs the virtual NVMe controller (the RAID engine): it is reached through
// the machine's control socket. Other disks are opened here.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <iterator>

#include "sim/tools/simctl/control_client.h"
#include "sim/tools/simctl/verb.h"
#include "sim/vnvme/machine_control.h"

namespace sim::simctl {
namespace {

namespace control = vnvme::control;

// Transfers on disks opened here are widened to multiples of this size.
constexpr uint64_t kSector = 512;
std::string DiskErrorText(uint32_t error) {
  return "Windows error " + std::to_string(error);
}

// "3", "PhysicalDrive3" or "\\.\PhysicalDrive3".
std::optional<uint32_t> DiskNumber(std::string text) {
  if (text.rfind("\\\\.\\", 0) == 0) text = text.substr(4);
  static const std::string kPrefix = "PHYSICALDRIVE";
  // The text must be longer than the prefix, so a bare "PhysicalDrive" is not cut down to an empty
  // number but goes to ParseCount whole.
  if (text.size() > kPrefix.size() && EqualsIgnoreCase(text.substr(0, kPrefix.size()), kPrefix))
    text = text.substr(kPrefix.size());
  auto n = ParseCount(text, 0, 0x7FFFFFFF);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::optional<uint64_t> ByteCount(const std::string& text) {
  // The digit test comes first because strtoull also takes blanks and signs, and would turn "-1"
  // into the largest 64-bit value. Twenty digits are enough for that value, 18446744073709551615.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  // strtoull leaves errno alone on success, so an old ERANGE would look like an overflow. The
  // length test does not replace this one: 99999999999999999999 has 20 digits and is still too
  // large.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

// Decides the route of a transfer: true sends it to the control socket, while a disk with no
// parent device is opened locally.
bool IsVirtualDriveDisk(Machine& m, const Device& disk) {
  auto parent = m.FindDevice(disk.parent);
  return parent && parent->kind == "virtual_nvme";
}

// ---- disks opened here (sector-addressed: whole sectors are read first) ----

uint32_t LocalTransfer(uint32_t disk, uint64_t offset, std::vector<uint8_t>* data, bool write) {
  std::string path = "\\\\.\\PhysicalDrive" + std::to_string(disk);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  // Rounds the start down and the end up to whole sectors. Offset 1000 with 100 bytes gives first
  // = 512 and end = 1536, so `whole` holds 1024 bytes and the caller's data sits 488 bytes into
  // it.
  uint64_t first = offset / kSector * kSector;
  uint64_t end = (offset + data->size() + kSector - 1) / kSector * kSector;
  std::vector<uint8_t> whole(end - first);
  // The handle is synchronous, so the OVERLAPPED only carries the position, split into two 32-bit
  // halves. The read and the write each get a fresh one for the same start.
  auto at = [](uint64_t position) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(position);
    ov.OffsetHigh = static_cast<DWORD>(position >> 32);
    return ov;
  };
  DWORD done = 0;
  uint32_t error = 0;
  bool partial = first != offset || end != offset + data->size();
  // A write that starts or ends inside a sector reads the covering sectors first, to keep the
  // neighbouring bytes. An aligned write replaces them entirely and skips the read.
  if (!write || partial) {
    OVERLAPPED ov = at(first);
    if (!ReadFile(h, whole.data(), static_cast<DWORD>(whole.size()), &done, &ov))
      error = GetLastError();
  }
  // Runs only if that read succeeded; otherwise the zeros in `whole` would overwrite the bytes
  // around the caller's data.
  if (!error && write) {
    std::memcpy(whole.data() + (offset - first), data->data(), data->size());
    OVERLAPPED ov = at(first);
    if (!WriteFile(h, whole.data(), static_cast<DWORD>(whole.size()), &done, &ov))
      error = GetLastError();
  }
  if (!error && !write) std::memcpy(data->data(), whole.data() + (offset - first), data->size());
  CloseHandle(h);
  return error;
}

// Returns 0 when the disk cannot be opened or queried, so the listing still shows a line for it.
uint64_t LocalSize(uint32_t disk) {
  std::string path = "\\\\.\\PhysicalDrive" + std::to_string(disk);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  GET_LENGTH_INFORMATION length{};
  DWORD done = 0;
  bool ok = DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length),
                            &done, nullptr);
  CloseHandle(h);
  return ok ? static_cast<uint64_t>(length.Length.QuadPart) : 0;
}

struct Target {
  uint32_t number;
  bool virtual_drive;
};

// Accepts a disk only if the machine has it and it is present. Each failure is already reported on
// `err` when nullopt comes back, so callers just return 1.
std::optional<Target> FindDisk(const std::string& verb, const std::string& word,
                               std::ostream& err) {
  auto number = DiskNumber(word);
  if (!number) {
    err << "simctl disk " << verb << ": '" << word
        << "' is no disk (a number or \\\\.\\PhysicalDriveN)\n";
    return std::nullopt;
  }
  Machine& m = OpenMachine();
  auto disk = m.FindDiskByNumber(*number);
  if (!disk || !disk->present) {
    err << "simctl disk " << verb << ": the machine has no PhysicalDrive" << *number << "\n";
    return std::nullopt;
  }
  return Target{*number, IsVirtualDriveDisk(m, *disk)};
}

// Moves [offset, offset + data size) in chunks the socket carries.
int Transfer(const std::string& verb, const Target& t, uint64_t offset, std::vector<uint8_t>* data,
             bool write, std::ostream& err) {
  uint32_t error = 0;
  if (!t.virtual_drive) {
    error = LocalTransfer(t.number, offset, data, write);
  } else {
    Machine& m = OpenMachine();
    // The loop ends at the first error, and chunks written before it stay on the disk. Empty data
    // sends no request and succeeds.
    for (uint64_t at = 0; at < data->size() && !error; at += control::kMaxTransfer) {
      uint64_t n = std::min<uint64_t>(control::kMaxTransfer, data->size() - at);
      std::vector<uint8_t> piece;
      if (write) piece.assign(data->begin() + at, data->begin() + at + n);
      // A false return means that no complete answer came, which gets its own message. An error
      // reported by the serving process lands in `error` and is handled after the loop.
      if (!CallControl(m, write ? control::kWrite : control::kRead, t.number, offset + at, n,
                       &piece, &error)) {
        err << "simctl disk " << verb << ": no running process serves PhysicalDrive" << t.number
            << " (is the RAID engine running?)\n";
        return 1;
      }
      // A reply may be longer than the last, short chunk, so the copy is limited to n. If it is
      // shorter than n, the rest of the chunk keeps what the caller's buffer held.
      if (!error && !write)
        std::memcpy(data->data() + at, piece.data(), std::min<size_t>(n, piece.size()));
    }
  }
  if (error) {
    err << "simctl disk " << verb << ": PhysicalDrive" << t.number << ": " << DiskErrorText(error)
        << "\n";
    return 1;
  }
  return 0;
}

int ListDisks(const Args&, std::ostream& out, std::ostream&) {
  Machine& m = OpenMachine();
  std::map<uint32_t, uint64_t> served;
  std::vector<uint8_t> records;
  uint32_t error = 0;
  // A failed call is not an error here: `served` stays empty, and virtual drives are listed as not
  // served.
  if (CallControl(m, control::kList, 0, 0, 0, &records, &error) && !error) {
    // Takes whole records only, ignoring a trailing fragment. Each is copied out because the byte
    // buffer promises no alignment for a DiskRecord.
    for (size_t at = 0; at + sizeof(control::DiskRecord) <= records.size();
         at += sizeof(control::DiskRecord)) {
      control::DiskRecord r;
      std::memcpy(&r, records.data() + at, sizeof(r));
      served[r.disk] = r.size;
    }
  }
  for (const Device& d : m.Devices()) {
    if (!d.disk_number || !d.present) continue;
    uint32_t n = *d.disk_number;
    bool vd = IsVirtualDriveDisk(m, d);
    // For a virtual drive the size from the serving process comes first, then the SizeBytes
    // property, then 0. Other disks are opened and asked.
    uint64_t size =
        vd ? (served.count(n) ? served[n] : d.properties.value("SizeBytes", uint64_t{0}))
           : LocalSize(n);
    out << "PhysicalDrive" << n << "  " << size << " bytes  "
        << d.properties.value("FriendlyName", d.properties.value("DeviceDesc", std::string()));
    if (vd)
      out << "  virtual drive" << (served.count(n) ? "" : " (not served: engine not running)");
    out << "\n";
  }
  return 0;
}

int Read(const Args& args, std::ostream& out, std::ostream& err) {
  const auto& p = args.positional();
  if (p.size() != 3) {
    err << "simctl disk read: wants DISK OFFSET LENGTH\n";
    return 2;
  }
  auto offset = ByteCount(p[1]), length = ByteCount(p[2]);
  if (!offset || !length) {
    err << "simctl disk read: OFFSET and LENGTH are byte counts\n";
    return 2;
  }
  auto t = FindDisk("read", p[0], err);
  if (!t) return 1;
  // The full length is held in memory and written out only after the transfer succeeds, so a
  // failed read puts no partial data on standard output.
  std::vector<uint8_t> data(*length);
  if (int rc = Transfer("read", *t, *offset, &data, false, err)) return rc;
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A failed write to standard output, such as a closed pipe, gives code 1.
  return out ? 0 : 1;
}

int Write(const Args& args, std::ostream& out, std::ostream& err) {
  const auto& p = args.positional();
  if (p.size() != 2) {
    err << "simctl disk write: wants DISK OFFSET (the bytes come from standard input)\n";
    return 2;
  }
  auto offset = ByteCount(p[1]);
  if (!offset) {
    err << "simctl disk write: OFFSET is a byte count\n";
    return 2;
  }
  // The disk is checked before standard input is read, so a wrong name fails without waiting for
  // the data.
  auto t = FindDisk("write", p[0], err);
  if (!t) return 1;
  // Stream buffer iterators take the bytes unformatted; istream_iterator would drop whitespace.
  // Input is read to its end before the first byte goes to the disk.
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
  if (int rc = Transfer("write", *t, *offset, &data, true, err)) return rc;
  out << "wrote " << data.size() << " bytes at " << *offset << " of PhysicalDrive" << t->number
      << "\n";
  return 0;
}

const Registration kListDisks(
    {"disk list", "List the machine's disks with their sizes", "simctl disk list", {}, ListDisks});
// Separate from control::kRead, the operation code that Transfer sends; the same holds for kWrite
// below.
const Registration kRead(
    {"disk read",
     "Write LENGTH bytes of a disk from byte OFFSET to standard output (any alignment)",
     "simctl disk read DISK OFFSET LENGTH",
     {},
     Read});
const Registration kWrite({"disk write",
                           "Write standard input to a disk from byte OFFSET (any alignment)",
                           "simctl disk write DISK OFFSET",
                           {},
                           Write});

}  // namespace
}  // namespace sim::simctl
