#include "engine/platform/file_io.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

namespace tolva {
namespace {

constexpr DWORD kPiece = 4096;
constexpr uint64_t kLargestTransfer = uint64_t{1} << 30;  // whole blocks

int LastErrorResult() {
  return -static_cast<int>(GetLastError());
}

// Closes a handle on every path out of a function.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (ok()) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool ok() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Writes all of `bytes`, in pieces a DWORD count can carry.
bool WriteAll(HANDLE file, const char* bytes, uint64_t length) {
  while (length > 0) {
    DWORD piece = static_cast<DWORD>(std::min<uint64_t>(length, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes, piece, &written, nullptr) || written != piece) return false;
    bytes += piece;
    length -= piece;
  }
  return true;
}

// Attributes a replacement of `path` is created with: the existing file's,
// or normal ones for a new file.
DWORD AttributesFor(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ? FILE_ATTRIBUTE_NORMAL : attributes;
}

bool SeekTo(HANDLE file, uint64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  LARGE_INTEGER reached;
  reached.QuadPart = 0;
  return SetFilePointerEx(file, distance, &reached, FILE_BEGIN) &&
         static_cast<uint64_t>(reached.QuadPart) == offset;
}

// Creates or truncates `path` with `attributes`, writes all bytes, flushes.
int WriteWhole(const std::string& path, std::string_view bytes, DWORD attributes) {
  FileHandle file(
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr));
  if (!file.ok()) {
    int rc = LastErrorResult();
    spdlog::error("Failed to open {}: {}", path, -rc);
    return rc;
  }
  if (!WriteAll(file.get(), bytes.data(), bytes.size()) || !FlushFileBuffers(file.get())) {
    int rc = LastErrorResult();
    spdlog::error("Failed to write file {}: {}", path, -rc);
    return rc;
  }
  return 0;
}

// Moves to `offset` from the beginning; false (logged) when the position
// reached differs.
bool SeekOrLog(HANDLE file, uint64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  LARGE_INTEGER reached;
  reached.QuadPart = 0;
  if (SetFilePointerEx(file, distance, &reached, FILE_BEGIN) &&
      static_cast<uint64_t>(reached.QuadPart) == offset)
    return true;
  spdlog::error("SetFilePointer failed. desired offset({}), actual offset({})", offset,
                reached.QuadPart);
  return false;
}

// One transfer of `length` bytes at the file pointer (`offset` only names it
// in the log). A short transfer fails too: the caller would otherwise take
// stale or missing bytes for the drive's content, or a block half written
// for a whole one. 0 or -5.
int ReadBlock(HANDLE file, void* data, uint64_t offset, DWORD length) {
  DWORD done = 0;
  if (ReadFile(file, data, length, &done, nullptr) && done == length) return 0;
  spdlog::error("Failed to read offset({})-({})bytes => {}", offset, length, GetLastError());
  return -5;
}

int WriteBlock(HANDLE file, const void* data, uint64_t offset, DWORD length) {
  DWORD done = 0;
  if (WriteFile(file, data, length, &done, nullptr) && done == length) return 0;
  spdlog::error("Failed to write offset({})-({})bytes => {}", offset, length, GetLastError());
  return -5;
}

}  // namespace

int read_file(const std::string& path, std::string* out, bool trim) {
  FileHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) {
    int rc = LastErrorResult();
    spdlog::debug("Failed to open file {}: {}", path, -rc);
    return rc;
  }
  out->clear();
  char buffer[kPiece];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer, kPiece, &read, nullptr)) {
      int rc = LastErrorResult();
      spdlog::debug("Failed to read file {}: {}", path, -rc);
      return rc;
    }
    if (read == 0) break;
    out->append(buffer, read);
  }
  if (trim) {
    size_t end = out->find_last_not_of(" \t\r\n");
    out->erase(end == std::string::npos ? 0 : end + 1);
  }
  return 0;
}

int write_file(const std::string& path, std::string_view bytes) {
  // Settings, configuration and catalogue files: a crash mid-write must not
  // leave a truncated file behind.
  return replace_file(path, bytes);
}

int replace_file(const std::string& path, std::string_view bytes) {
  // The temporary file lives beside the target, so the move is a rename
  // within one volume and replaces the file in one step.
  const std::string temp = path + ".tmp";
  DeleteFileA(temp.c_str());  // a leftover of an interrupted replacement
  int rc = WriteWhole(temp, bytes, AttributesFor(path));
  if (rc != 0) {
    DeleteFileA(temp.c_str());
    return rc;
  }
  if (!MoveFileExA(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    rc = LastErrorResult();
    spdlog::error("Failed to replace {}: {}", path, -rc);
    DeleteFileA(temp.c_str());
    return rc;
  }
  return 0;
}

int create_parent_dirs(const std::string& path) {
  // Each prefix that ends before a separator, after the drive ("C:\").
  for (size_t pos = path.find_first_of("\\/", 3); pos != std::string::npos;
       pos = path.find_first_of("\\/", pos + 1)) {
    std::string folder = path.substr(0, pos);
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return LastErrorResult();
    }
  }
  return 0;
}

int write_file_at(const std::string& path, uint64_t offset, uint64_t count) {
  FileHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) {
    std::printf("Failed to CreateFile\n");
    return LastErrorResult();
  }
  if (!SeekTo(file.get(), offset)) {
    int rc = LastErrorResult();
    spdlog::error("Failed to seek file to {}", offset);
    return rc;
  }
  std::vector<char> zeros(kPiece, 0);
  while (count > 0) {
    DWORD piece = static_cast<DWORD>(std::min<uint64_t>(count, kPiece));
    if (!WriteAll(file.get(), zeros.data(), piece)) {
      int rc = LastErrorResult();
      spdlog::error("Failed to write file {}: {}", path, -rc);
      return rc;
    }
    count -= piece;
  }
  if (!FlushFileBuffers(file.get())) return LastErrorResult();
  return 0;
}

int raw_io(const std::string& path, void* buffer, uint64_t offset, uint64_t length, bool read) {
  FileHandle file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr));
  if (!file.ok()) {
    spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
    return -13;
  }
  if (offset != 0 && !SeekOrLog(file.get(), offset)) return -5;
  if (length >= kPiece) {
    // One transfer carries a 32-bit count: 4 GiB or more go in pieces.
    char* data = static_cast<char*>(buffer);
    while (length > 0) {
      DWORD piece = static_cast<DWORD>(std::min<uint64_t>(length, kLargestTransfer));
      int rc = read ? ReadBlock(file.get(), data, offset, piece)
                    : WriteBlock(file.get(), data, offset, piece);
      if (rc != 0) return rc;
      data += piece;
      offset += piece;
      length -= piece;
    }
    return 0;
  }
  // A short transfer goes through one whole block. A short write first reads
  // the block so that the bytes beside the caller's survive: they may hold
  // another structure of the drive.
  std::vector<char> block(kPiece, 0);
  if (!read) {
    int rc = ReadBlock(file.get(), block.data(), offset, kPiece);
    if (rc != 0) return rc;
    if (!SeekOrLog(file.get(), offset)) return -5;
    std::memcpy(block.data(), buffer, length);
    return WriteBlock(file.get(), block.data(), offset, kPiece);
  }
  int rc = ReadBlock(file.get(), block.data(), offset, kPiece);
  if (rc == 0) std::memcpy(buffer, block.data(), length);
  return rc;
}

}  // namespace tolva
