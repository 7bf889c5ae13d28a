/*
 * Turns the binary records that device code leaves in the printf buffer into text lines, and
 * copies the RAID command and parity job pools to the host. A launch registers its buffer through
 * set_printf_buffer, which also rewinds the read position. get_assert_info then copies the whole
 * ring, hands it to read_printf_records and stores the device's write offset as the next read
 * position. ReadRange walks the fixed-size slots and Expand formats one slot. The copies run on
 * streams created for the purpose, so they do not queue behind work on another stream.
 */
#include "engine/gpu/diagnostics.h"

#include <cuda/cuda_runtime_api.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "engine/gpu/device/device_image.h"

namespace tolva {
namespace {

using device::kPrintfBufferSize;
using device::kPrintfRecordSize;

// `buffer` and `read` belong together: an offset means something only for the buffer it was taken
// in, so both change under `mu`.
struct PrintfState {
  std::mutex mu;
  uint64_t buffer = 0;
  size_t read = 0;  // offset in the buffer
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
PrintfState& State() {
  static PrintfState s;
  return s;
}

// Reads through memcpy because a field may sit at an offset that does not suit the alignment of T.
template <typename T>
T At(const uint8_t* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof(v));
  return v;
}

// fmt::sprintf throws on what it cannot format ("%*d", "%'d", a garbled
// directive); the record may come from a corrupt buffer after an assertion,
// so such a directive stays as its own text and the report is still written.
template <typename T>
std::string FormatOne(const std::string& spec, T value) {
  try {
    return fmt::sprintf(spec, value);
  } catch (const std::exception&) {
    return spec;
  }
}

// One record's line; `corrupt` when an argument size makes it unreadable.
std::string Expand(const uint8_t* record, bool* corrupt) {
  // A record holds its marker at byte 0, the format offset at byte 2 and the arguments from byte
  // 8. The format offset counts from the end of that 8-byte header, so an offset of 40 puts the
  // text at byte 48.
  uint16_t fmt_offset = At<uint16_t>(record, 2);
  if (fmt_offset == 0) return "Printf buffer overflow";
  const char* fmt = reinterpret_cast<const char*>(record + 8 + fmt_offset);
  // The room is cut to what is left of the record, so a format without a terminating zero ends at
  // the record's edge.
  size_t fmt_room = kPrintfRecordSize - std::min<size_t>(kPrintfRecordSize, 8 + fmt_offset);
  std::string format(fmt, strnlen(fmt, fmt_room));
  // The arguments lie between the header and the format text.
  const size_t args_end = std::min<size_t>(kPrintfRecordSize, 8 + fmt_offset);
  size_t arg = 8;
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // Finds the letter that ends the directive. Flags, width and precision are not in the set, so
    // "%5.2f" is taken whole as the spec, and "%%" ends at its second sign.
    size_t end = format.find_first_of("%cdiouxXeEfgGaAnps", i + 1);
    if (end == std::string::npos) {
      out += format.substr(i);
      break;
    }
    std::string spec = format.substr(i, end - i + 1);
    i = end;
    char conv = format[end];
    if (conv == '%') {
      out += '%';
      continue;
    }
    // The smallest argument takes 16 bytes: an 8-byte slot for the size and at least 8 for the
    // value. Without this test the reads below could run into the format text.
    if (arg + 16 > args_end) {
      // More directives than arguments the record holds.
      out += spec;
      continue;
    }
    uint32_t size = At<uint32_t>(record, arg);
    // A size larger than a whole record cannot be real. The flag makes ReadRange stop, since the
    // slots after this one are no longer believed.
    if (size > kPrintfRecordSize) {
      *corrupt = true;
      return "Corrupt printf buffer data - aborting";
    }
    const uint8_t* value = record + arg + 8;
    switch (conv) {
      case 'a':
      case 'A':
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        // The stored size tells float from double: 4 bytes are read as a float, any other size as
        // a double.
        out += size == 4 ? FormatOne(spec, At<float>(value, 0))
                         : FormatOne(spec, At<double>(value, 0));
        break;
      case 'c':
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        out += FormatOne(spec, At<uint32_t>(value, 0));
        break;
      case 'p':
        // The printf layer formats %p from a pointer only.
        out += FormatOne(
            spec, reinterpret_cast<const void*>(static_cast<uintptr_t>(At<uint32_t>(value, 0))));
        break;
      case 's': {
        // The string is limited by its stated size, by its terminating zero and by the start of
        // the format text, whichever comes first.
        size_t room = args_end - (arg + 8);
        out += std::string(
            reinterpret_cast<const char*>(value),
            strnlen(reinterpret_cast<const char*>(value), std::min<size_t>(size, room)));
        break;
      }
      default:
        out += spec;
        break;
    }
    // Values are padded to 8 bytes, with 8 as the minimum. A 4-byte value moves `arg` from 8 to
    // 24, a 12-byte string from 8 to 32.
    arg += 8 + std::max<size_t>(8, (size + 7) / 8 * 8);
  }
  return out;
}

// Reads records in [from, to) until one lacks the marker; false after a
// corrupt record.
bool ReadRange(const uint8_t* buffer, size_t from, size_t to, std::vector<std::string>* lines) {
  // Only whole records are read; a tail shorter than one record is ignored.
  for (size_t at = from; at + kPrintfRecordSize <= to; at += kPrintfRecordSize) {
    const uint8_t* record = buffer + at;
    if (At<uint16_t>(record, 0) != device::kPrintfMarker || At<uint16_t>(record, 2) >= 256)
      return true;
    bool corrupt = false;
    lines->push_back(Expand(record, &corrupt));
    if (corrupt) return false;
  }
  return true;
}

}  // namespace

void set_printf_buffer(uint64_t device_address) {
  std::lock_guard lock(State().mu);
  State().buffer = device_address;
  State().read = 0;
}

uint64_t printf_buffer() {
  std::lock_guard lock(State().mu);
  return State().buffer;
}

std::vector<std::string> read_printf_records(const uint8_t* buffer, size_t read, size_t write) {
  std::vector<std::string> lines;
  // The part behind the write offset comes first because in a ring it holds the older records. A
  // corrupt record there also skips the second range.
  if (ReadRange(buffer, write, kPrintfBufferSize, &lines)) ReadRange(buffer, read, write, &lines);
  return lines;
}

void get_assert_info() {
  PrintfState& s = State();
  std::lock_guard lock(s.mu);
  cudaStream_t stream;
  cudaError_t e = cudaStreamCreate(&stream);
  if (e != cudaSuccess || s.buffer == 0) {
    spdlog::error("Failed to get assert info, {}", e != cudaSuccess ? static_cast<int>(e) : 52);
    if (e == cudaSuccess) cudaStreamDestroy(stream);
    return;
  }
  std::vector<uint8_t> buffer(kPrintfBufferSize);
  std::vector<std::string> lines;
  void* device = reinterpret_cast<void*>(s.buffer);
  // Two bytes are fetched first: if the first slot has no marker, nothing was printed and the copy
  // of the full buffer is spared.
  if (cudaMemcpyAsync(buffer.data(), device, 2, cudaMemcpyDeviceToHost, stream) == cudaSuccess &&
      cudaStreamSynchronize(stream) == cudaSuccess &&
      At<uint16_t>(buffer.data(), 0) == device::kPrintfMarker) {
    uint64_t position = 0;
    cudaMemcpyFromSymbolAsync(&position, &device::printfBufferPtr, 8, 0, cudaMemcpyDeviceToHost,
                              stream);
    cudaMemcpyAsync(buffer.data(), device, kPrintfBufferSize, cudaMemcpyDeviceToHost, stream);
    // Both copies are asynchronous, so `position` and `buffer` may be used only after this wait.
    cudaStreamSynchronize(stream);
    // The device keeps its write position as an address. Subtracting the base gives an offset, and
    // the remainder brings a position exactly at the buffer's end back to 0.
    size_t write = (position - s.buffer) % kPrintfBufferSize;
    lines = read_printf_records(buffer.data(), s.read, write);
    s.read = write;
  }
  cudaStreamDestroy(stream);
  for (const std::string& line : lines) spdlog::error("{}", line);
}

// `buffer` must have room for kPoolDumpSize bytes. The fill count takes bytes 0 to 3, bytes 4 to 7
// are left untouched, and the two pools follow from byte 8 without a gap.
int dump_pools(uint8_t* buffer) {
  cudaStream_t stream;
  cudaError_t e = cudaStreamCreate(&stream);
  if (e != cudaSuccess) {
    spdlog::error("Failed to create diag stream, {}", static_cast<int>(e));
    return -1;
  }
  int rc = 0;
  // The copies form one chain, so the first that cannot be queued ends it and the later parts of
  // `buffer` keep their old content.
  if ((e = cudaMemcpyFromSymbolAsync(buffer, &device::raid_pool_used, 4, 0, cudaMemcpyDeviceToHost,
                                     stream)) != cudaSuccess) {
    spdlog::error("Failed to copy RCMD pool used, {}", static_cast<int>(e));
    rc = -1;
  } else if ((e = cudaMemcpyFromSymbolAsync(buffer + 8, &device::raid_cmd_pool,
                                            device::kRaidCmdPoolSize, 0, cudaMemcpyDeviceToHost,
                                            stream)) != cudaSuccess) {
    spdlog::error("Failed to copy RCMD pool, {}", static_cast<int>(e));
    rc = -1;
  } else if ((e = cudaMemcpyFromSymbolAsync(buffer + 8 + device::kRaidCmdPoolSize,
                                            &device::pjob_pool, device::kParityJobPoolSize, 0,
                                            cudaMemcpyDeviceToHost, stream)) != cudaSuccess) {
    spdlog::error("Failed to copy Parity Job pool, {}", static_cast<int>(e));
    rc = -1;
  }
  // Waits on the failure path as well: copies queued before the failing one may still be writing
  // into the caller's buffer.
  cudaStreamSynchronize(stream);
  cudaStreamDestroy(stream);
  return rc;
}

}  // namespace tolva
