// Files on the C: drive and device handles: CreateFile, ReadFile, WriteFile
// and the calls on paths.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "sim/machine/device_object.h"
#include "sim/machine/machine.h"
#include "sim/machine/paths.h"
#include "sim/win32/device_io.h"
#include "sim/win32/error_map.h"
#include "sim/win32/file_attributes.h"
#include "sim/win32/io_object.h"
#include "sim/win32/overlapped.h"
#include "sim/win32/security.h"
#include "sim/win32/storage_stack.h"
#include "sim/win32/text.h"

using sim::win32::DeviceHandle;
using sim::win32::Fail;
using sim::win32::FailFromErrno;
using sim::win32::FileObject;
using sim::win32::IoObject;

namespace {

sim::MappedPath Map(const std::string& path) {
  return sim::MapWindowsPath(path, sim::Machine::Current().drive_c());
}

// ENOENT is "file not found" when the folder exists, else "path not found".
DWORD MissingError(const std::filesystem::path& host) {
  // Only the direct parent is tested. With C:\a present, a missing C:\a\b.txt is "file not found";
  // without C:\a it is "path not found". A failed check counts as no folder.
  std::error_code ec;
  return std::filesystem::is_directory(host.parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                                                               : ERROR_PATH_NOT_FOUND;
}

// Takes the errno as an argument, so the file system check in MissingError cannot disturb it.
DWORD ErrorForPath(int err, const std::filesystem::path& host) {
  return err == ENOENT ? MissingError(host) : sim::win32::WinErrorFromErrno(err);
}

// The right to append alone counts as writing. MAXIMUM_ALLOWED counts here and in WantsRead, so
// such an open asks for both directions.
bool WantsWrite(DWORD access) {
  return access &
         (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | MAXIMUM_ALLOWED);
}

bool WantsRead(DWORD access) {
  return access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | MAXIMUM_ALLOWED);
}

// "PHYSICALDRIVE12" -> 12.
std::optional<uint32_t> PhysicalDriveNumber(const std::string& name) {
  static const char kPrefix[] = "PHYSICALDRIVE";
  // sizeof includes the terminating zero, so n is 13, the index of the first digit.
  size_t n = sizeof kPrefix - 1;
  // The bare prefix without digits is refused too.
  if (name.size() <= n || !sim::EqualsIgnoreCase(name.substr(0, n), kPrefix)) return std::nullopt;
  uint32_t number = 0;
  for (size_t i = n; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
    // For "12" the value goes from 0 to 1, then to 1 * 10 + 2 = 12.
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

// Looks for the device in a fixed order: a registered interface, then an object registered under
// the name, then a disk by its physical drive number. The object found must still accept the open
// before a handle is made.
HANDLE OpenDevice(const sim::MappedPath& m, DWORD access, DWORD share, DWORD flags) {
  sim::win32::InstallInboxStacks();
  sim::Machine& machine = sim::Machine::Current();
  std::shared_ptr<sim::DeviceObject> object;
  std::string instance_id;
  if (auto match = machine.FindInterface(m.device)) {
    // An interface that is known but absent or inactive ends the search as a missing file; the
    // lookups by name are not tried.
    if (!match->device.present || !match->interface.active) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    instance_id = match->device.instance_id;
    object = sim::DeviceObjects::Instance().ForDevice(match->device, &match->interface);
  } else {
    object = sim::DeviceObjects::Instance().ForName(m.device_name);
    if (!object) {
      // Reached only when no object carries the name, so a registered object takes precedence over
      // a disk of that number.
      if (auto number = PhysicalDriveNumber(m.device_name)) {
        if (auto disk = machine.FindDiskByNumber(*number)) {
          instance_id = disk->instance_id;
          object = sim::DeviceObjects::Instance().ForDevice(*disk, nullptr);
        }
      }
    }
  }
  if (!object) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Open returns zero to accept. Any other value becomes the last error, and no handle is created.
  if (DWORD error = object->Open(access, share)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  // instance_id is still empty when the object was found by its name alone.
  return sim::win32::AddHandle(std::make_shared<DeviceHandle>(
      object, (flags & FILE_FLAG_OVERLAPPED) != 0, m.device, instance_id));
}

// Turns the Windows disposition and access bits into open flags. Directories take their own
// branch, and the checks that POSIX would not make, or would report with another code, come before
// the open. `exists` is taken once at the start and later decides both the attributes and the last
// error.
HANDLE OpenFile(const std::string& path, const sim::MappedPath& m, DWORD access, DWORD disposition,
                DWORD flags, mode_t mode) {
  const std::filesystem::path& host = m.host;
  struct stat st;
  bool exists = ::stat(host.c_str(), &st) == 0;
  bool is_dir = exists && S_ISDIR(st.st_mode);
  bool write = WantsWrite(access);
  bool read = WantsRead(access);

  int oflags = O_CLOEXEC;
  switch (disposition) {
    case CREATE_NEW:
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      // Truncation needs write access; the call is refused here before the file is touched.
      if (!write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      oflags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  if (is_dir) {
    // Answered here for the same reason as the file case below: the code must be
    // ERROR_FILE_EXISTS.
    if (disposition == CREATE_NEW) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS, without write access and without
    // truncation. FileTransfer refuses reads and writes on the resulting handle.
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || write || disposition == CREATE_ALWAYS ||
        disposition == TRUNCATE_EXISTING) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      SetLastError(ErrorForPath(errno, host));
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return sim::win32::AddHandle(
        std::make_shared<FileObject>(fd, FileObject::Kind::kDirectory, false, path));
  }
  // Checked ahead of O_EXCL because its EEXIST would map to ERROR_ALREADY_EXISTS instead of
  // ERROR_FILE_EXISTS.
  if (exists && disposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  // Windows enforces the read-only attribute for every caller, root included.
  if (exists && (write || disposition == CREATE_ALWAYS) &&
      (sim::win32::ReadAttributes(host) & FILE_ATTRIBUTE_READONLY) && host != "/dev/null") {
    // CREATE_ALWAYS arrives here even with read access only, since it would empty the file.
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (write && read) {
    oflags |= O_RDWR;
  } else if (write) {
    oflags |= O_WRONLY;
  } else {
    // An open that asks for neither direction, such as access 0 for queries, still needs a
    // descriptor and gets a read-only one.
    oflags |= O_RDONLY;
  }
  // Append access without a broader write right must not overwrite data. With O_APPEND each write
  // lands at the end, on Linux even a pwrite that names an offset.
  if ((access & FILE_APPEND_DATA) && !(access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL))) {
    oflags |= O_APPEND;
  }
  // O_DSYNC makes each write wait until its data has reached the storage.
  if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  // OPEN_EXISTING and TRUNCATE_EXISTING do not create, so a missing file ends here.
  if (!exists && (oflags & O_CREAT) == 0) {
    SetLastError(MissingError(host));
    return INVALID_HANDLE_VALUE;
  }
  int fd = ::open(host.c_str(), oflags, mode);
  if (fd < 0) {
    SetLastError(ErrorForPath(errno, host));
    return INVALID_HANDLE_VALUE;
  }
  // Only a new file takes attributes from the call; CREATE_ALWAYS on an existing one leaves them
  // alone. They are written after the open, so a file created read-only can still be filled
  // through this handle.
  if (!exists) {
    // Attributes sit in the low 16 bits, below the FILE_FLAG_ values. Hidden plus normal, 0x82,
    // leaves 0x02 and is stored with the archive bit as 0x22.
    DWORD attributes = flags & 0xFFFF & ~FILE_ATTRIBUTE_NORMAL;
    if (attributes) sim::win32::WriteAttributes(host, attributes | FILE_ATTRIBUTE_ARCHIVE);
  }
  struct stat fst;
  // The kind comes from the open descriptor. Whatever is not a pipe, socket or character device
  // counts as a disk file, also when fstat fails.
  FileObject::Kind kind = FileObject::Kind::kDisk;
  if (::fstat(fd, &fst) == 0) {
    if (S_ISFIFO(fst.st_mode) || S_ISSOCK(fst.st_mode)) kind = FileObject::Kind::kPipe;
    if (S_ISCHR(fst.st_mode)) kind = FileObject::Kind::kChar;
  }
  auto file = std::make_shared<FileObject>(fd, kind, (flags & FILE_FLAG_OVERLAPPED) != 0, path);
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) file->DeleteOnClose(host);
  // A successful call can still set an error code: OPEN_ALWAYS on an existing file returns a good
  // handle and ERROR_ALREADY_EXISTS, which is how callers tell "opened" from "created".
  bool reported_existing = exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reported_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return sim::win32::AddHandle(file);
}

HANDLE CreateFileUtf8(const std::string& path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                      DWORD disposition, DWORD flags) {
  // CreateFileA and CreateFileW share this fault name, and the fault is raised before the path is
  // mapped.
  if (auto fault = sim::Machine::Current().TakeFault("CreateFileW", {path})) {
    SetLastError(fault->error);
    return INVALID_HANDLE_VALUE;
  }
  sim::MappedPath m = Map(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  switch (m.kind) {
    case sim::MappedPath::Kind::kRefused:
      SetLastError(m.error);
      return INVALID_HANDLE_VALUE;
    case sim::MappedPath::Kind::kDevice:
      h = OpenDevice(m, access, share, flags);
      break;
    case sim::MappedPath::Kind::kFile:
      h = OpenFile(path, m, access, disposition, flags,
                   sim::win32::CreationMode(sa, /*directory=*/false, 0644));
      break;
  }
  // Inheritance is set only on a handle that was really created; on failure the last error stays
  // as the opener left it.
  if (h != INVALID_HANDLE_VALUE && sa && sa->bInheritHandle)
    sim::win32::SetHandleInheritable(h, true);
  return h;
}

// One read or write on a descriptor; `offset` < 0 uses the file position.
// Returns the byte count or -1 with errno.
ssize_t TransferAll(int fd, void* buffer, size_t length, int64_t offset, bool write) {
  // Counts the bytes moved, so a partial transfer resumes where it stopped: 4 of 10 bytes read at
  // offset 100 lead to a request for 6 more at 104.
  size_t done = 0;
  while (done < length) {
    char* p = static_cast<char*>(buffer) + done;
    ssize_t n;
    if (offset >= 0) {
      n = write ? ::pwrite(fd, p, length - done, offset + done)
                : ::pread(fd, p, length - done, offset + done);
    } else {
      n = write ? ::write(fd, p, length - done) : ::read(fd, p, length - done);
    }
    // A signal interrupted the call before any byte moved, so the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    // An error after some progress is returned as the shorter count; -1 means that nothing was
    // transferred.
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    // For a read this is the end of the data, and the count gathered up to here is returned.
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (!write && offset < 0) break;  // a pipe or a console returns what it has
  }
  return static_cast<ssize_t>(done);
}

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// OffsetHigh 1 and Offset 16 give 0x100000010.
uint64_t OffsetOf(const OVERLAPPED& ov) {
  return (uint64_t{ov.OffsetHigh} << 32) | ov.Offset;
}

// Does the transfer before it returns, also on an overlapped handle, so a file request is not left
// pending. With an OVERLAPPED, StartOverlapped and FinishOverlapped must bracket the work on each
// path that starts it.
BOOL FileTransfer(FileObject& file, void* buffer, DWORD length, LPDWORD done_out, LPOVERLAPPED ov,
                  bool write) {
  if (file.kind() == FileObject::Kind::kDirectory) return Fail(ERROR_INVALID_FUNCTION);
  // A transfer on an overlapped handle must bring its own offset and completion record.
  if (file.overlapped() && !ov) return Fail(ERROR_INVALID_PARAMETER);
  // Cleared first, so the caller reads a count of 0 if the transfer fails.
  if (done_out) *done_out = 0;
  if (auto fault = sim::Machine::Current().TakeFault(write ? "WriteFile" : "ReadFile",
                                                     file.FaultTargets())) {
    // A faulted request is started and finished like a real one, so its OVERLAPPED ends up holding
    // the fault's error.
    if (ov) {
      sim::win32::StartOverlapped(ov, file);
      sim::win32::FinishOverlapped(ov, file, fault->error, 0);
    }
    return Fail(fault->error);
  }
  // Pipes and character devices have no offsets, so they use the plain read and write calls even
  // when an OVERLAPPED is given.
  bool positional = ov && file.kind() == FileObject::Kind::kDisk;
  int64_t offset = positional ? static_cast<int64_t>(OffsetOf(*ov)) : -1;
  // From here on no path returns before FinishOverlapped is called.
  if (ov) sim::win32::StartOverlapped(ov, file);
  ssize_t n = TransferAll(file.fd(), buffer, length, offset, write);
  DWORD error = ERROR_SUCCESS;
  if (n < 0) {
    // In a transfer EPIPE means that the other end is gone, hence ERROR_BROKEN_PIPE; the general
    // table would give ERROR_NO_DATA.
    error = errno == EPIPE ? ERROR_BROKEN_PIPE : sim::win32::WinErrorFromErrno(errno);
    // The -1 must not reach the unsigned casts below, where it would become a huge count.
    n = 0;
  } else if (!write && n == 0 && length > 0) {
    // End of data: a pipe whose writers are gone is broken; an overlapped read
    // of a file at its end reports the end.
    if (file.kind() == FileObject::Kind::kPipe)
      error = ERROR_BROKEN_PIPE;
    else if (ov)
      error = ERROR_HANDLE_EOF;
  }
  // pread and pwrite do not move the descriptor's position, so it is set by hand: 4 bytes at
  // offset 100 leave it at 104.
  if (positional && file.kind() == FileObject::Kind::kDisk && n > 0) {
    ::lseek(file.fd(), offset + n, SEEK_SET);  // a synchronous handle's position follows
  }
  if (ov) sim::win32::FinishOverlapped(ov, file, error, static_cast<uint64_t>(n));
  // A disk read at the end of the file without an OVERLAPPED still has ERROR_SUCCESS here, so it
  // returns TRUE with a count of 0.
  if (error != ERROR_SUCCESS) return Fail(error);
  if (done_out) *done_out = static_cast<DWORD>(n);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileUtf8(sim::win32::Narrow(lpFileName), dwDesiredAccess, dwShareMode,
                        lpSecurityAttributes, dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileUtf8(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                        dwCreationDisposition, dwFlagsAndAttributes);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  auto object = sim::win32::LookupHandle(hFile);
  if (auto file = std::dynamic_pointer_cast<FileObject>(object)) {
    return FileTransfer(*file, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped,
                        false);
  }
  if (auto device = std::dynamic_pointer_cast<DeviceHandle>(object)) {
    return sim::win32::DeviceTransfer(device, sim::DeviceRequest::Kind::kRead, lpBuffer,
                                      nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
  }
  // A handle of another type, such as an event, fails both casts and ends here.
  return Fail(ERROR_INVALID_HANDLE);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  auto object = sim::win32::LookupHandle(hFile);
  if (auto file = std::dynamic_pointer_cast<FileObject>(object)) {
    // The const is dropped only because reads and writes share one signature; with the write flag
    // set the buffer is only read from.
    return FileTransfer(*file, const_cast<LPVOID>(lpBuffer), nNumberOfBytesToWrite,
                        lpNumberOfBytesWritten, lpOverlapped, true);
  }
  if (auto device = std::dynamic_pointer_cast<DeviceHandle>(object)) {
    return sim::win32::DeviceTransfer(device, sim::DeviceRequest::Kind::kWrite,
                                      const_cast<LPVOID>(lpBuffer), nNumberOfBytesToWrite,
                                      lpNumberOfBytesWritten, lpOverlapped);
  }
  return Fail(ERROR_INVALID_HANDLE);
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto object = sim::win32::LookupHandle(hFile);
  if (auto file = std::dynamic_pointer_cast<FileObject>(object)) {
    // There is nothing to flush on the other kinds, and fsync on a pipe would fail, so they report
    // success.
    if (file->kind() != FileObject::Kind::kDisk) return TRUE;
    if (::fsync(file->fd()) != 0) return FailFromErrno(errno);
    return TRUE;
  }
  if (auto device = std::dynamic_pointer_cast<DeviceHandle>(object)) {
    return sim::win32::DeviceTransfer(device, sim::DeviceRequest::Kind::kFlush, nullptr, 0, nullptr,
                                      nullptr);
  }
  return Fail(ERROR_INVALID_HANDLE);
}

// A device keeps its position in the handle object, a disk file in its descriptor, so the two are
// moved in separate ways.
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
  auto object = sim::win32::LookupHandle(hFile);
  if (dwMoveMethod > FILE_END) return Fail(ERROR_INVALID_PARAMETER);
  if (auto device = std::dynamic_pointer_cast<DeviceHandle>(object)) {
    // No size is consulted for a device, so there is no end to measure from.
    if (dwMoveMethod == FILE_END) return Fail(ERROR_INVALID_FUNCTION);
    int64_t base = dwMoveMethod == FILE_BEGIN ? 0 : static_cast<int64_t>(device->position);
    int64_t target = base + liDistanceToMove.QuadPart;
    // At position 512 a move of -1024 would give -512; it is refused and the old position stays.
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    device->position = static_cast<uint64_t>(target);
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = target;
    return TRUE;
  }
  auto file = std::dynamic_pointer_cast<FileObject>(object);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  // Pipes, character devices and directories have no position to move.
  if (file->kind() != FileObject::Kind::kDisk) return Fail(ERROR_INVALID_FUNCTION);
  int64_t base = 0;
  if (dwMoveMethod == FILE_CURRENT) {
    base = ::lseek(file->fd(), 0, SEEK_CUR);
  } else if (dwMoveMethod == FILE_END) {
    struct stat st;
    // On failure errno is still the one from fstat, which the check below reports.
    base = ::fstat(file->fd(), &st) == 0 ? st.st_size : -1;
  }
  if (base < 0) return FailFromErrno(errno);
  // Tested before lseek, whose EINVAL would be reported as ERROR_INVALID_PARAMETER. Moving past
  // the end is allowed and does not grow the file by itself.
  if (base + liDistanceToMove.QuadPart < 0) return Fail(ERROR_NEGATIVE_SEEK);
  off_t pos = ::lseek(file->fd(), base + liDistanceToMove.QuadPart, SEEK_SET);
  if (pos < 0) return FailFromErrno(errno);
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = pos;
  return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
  LARGE_INTEGER distance;
  // With a high part, the low part is an unsigned half: -1 with high 0 means 4294967295. Without
  // one, the distance is a signed 32-bit number and -1 means one byte back.
  distance.QuadPart = lpDistanceToMoveHigh
                          ? ((int64_t{*lpDistanceToMoveHigh} << 32) | uint32_t(lDistanceToMove))
                          : int64_t{lDistanceToMove};
  LARGE_INTEGER pos;
  if (!SetFilePointerEx(hFile, distance, &pos, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = pos.HighPart;
  // INVALID_SET_FILE_POINTER is 0xFFFFFFFF, which can also be the low half of a real position. The
  // cleared last error lets the caller tell success from failure.
  SetLastError(ERROR_SUCCESS);
  return pos.LowPart;
}

BOOL SetEndOfFile(HANDLE hFile) {
  auto file = sim::win32::LookupHandleAs<FileObject>(hFile);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  // The current position becomes the size. On a 300-byte file, position 100 cuts it to 100 bytes,
  // and position 500 extends it with zeros.
  off_t pos = ::lseek(file->fd(), 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(file->fd(), pos) != 0) return FailFromErrno(errno);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  auto file = sim::win32::LookupHandleAs<FileObject>(hFile);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return FailFromErrno(errno);
  if (lpFileSize) lpFileSize->QuadPart = st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size.HighPart);
  // A size whose low half is 0xFFFFFFFF looks like INVALID_FILE_SIZE, so the last error must be
  // cleared here as well.
  SetLastError(ERROR_SUCCESS);
  return size.LowPart;
}

DWORD GetFileType(HANDLE hFile) {
  auto object = sim::win32::LookupHandle(hFile);
  if (auto file = std::dynamic_pointer_cast<FileObject>(object)) {
    switch (file->kind()) {
      case FileObject::Kind::kPipe:
        return FILE_TYPE_PIPE;
      case FileObject::Kind::kChar:
        return FILE_TYPE_CHAR;
      // Directories count as disk files here.
      default:
        return FILE_TYPE_DISK;
    }
  }
  if (std::dynamic_pointer_cast<DeviceHandle>(object)) return FILE_TYPE_DISK;
  SetLastError(ERROR_INVALID_HANDLE);
  return FILE_TYPE_UNKNOWN;
}

DWORD GetFinalPathNameByHandleA(HANDLE hFile, LPSTR lpszFilePath, DWORD cchFilePath,
                                DWORD dwFlags) {
  auto file = sim::win32::LookupHandleAs<FileObject>(hFile);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  // Only the normalized name with a drive letter can be produced; other forms are refused.
  if (dwFlags != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)) return Fail(ERROR_INVALID_PARAMETER);
  std::error_code ec;
  // Resolves the descriptor's link in /proc, so the result is the file's present location even
  // after a rename. A deleted file no longer resolves and gives ERROR_FILE_NOT_FOUND.
  std::filesystem::path host =
      std::filesystem::canonical("/proc/self/fd/" + std::to_string(file->fd()), ec);
  if (ec) return Fail(ERROR_FILE_NOT_FOUND);
  // Resolved in the same way as the file, so symbolic links in the drive's own folder do not make
  // the two paths differ.
  std::filesystem::path drive_c = std::filesystem::canonical(sim::Machine::Current().drive_c(), ec);
  std::string windows = sim::HostToWindowsPath(host, drive_c);
  // The name must start with a letter, a colon and a backslash; a host file that maps to no drive
  // fails here.
  if (windows.size() < 3 || windows.compare(1, 2, ":\\") != 0) return Fail(ERROR_PATH_NOT_FOUND);
  std::string text = "\\\\?\\" + windows;
  // The two returns count differently. C:\a.txt becomes 12 characters with its prefix: a buffer of
  // 12 gets 13 back, the size needed with the terminator, and a buffer of 13 gets 12, the length
  // without it.
  if (lpszFilePath == nullptr || cchFilePath <= text.size()) {
    return static_cast<DWORD>(text.size() + 1);
  }
  std::memcpy(lpszFilePath, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

namespace {

// The host path of a file path, or the Windows error.
bool HostPathOf(const std::string& path, std::filesystem::path* host) {
  sim::MappedPath m = Map(path);
  if (m.kind == sim::MappedPath::Kind::kRefused) return Fail(m.error);
  // The calls built on this work on files only, so a device path is a bad name to them.
  if (m.kind == sim::MappedPath::Kind::kDevice) return Fail(ERROR_INVALID_NAME);
  *host = m.host;
  return TRUE;
}

DWORD AttributesOf(const std::string& path) {
  std::filesystem::path host;
  if (!HostPathOf(path, &host)) return INVALID_FILE_ATTRIBUTES;
  DWORD attributes = sim::win32::ReadAttributes(host);
  // Relies on errno as ReadAttributes left it, so no other call may come between the two.
  if (attributes == INVALID_FILE_ATTRIBUTES) SetLastError(ErrorForPath(errno, host));
  return attributes;
}

BOOL SetAttributesOf(const std::string& path, DWORD attributes) {
  std::filesystem::path host;
  if (!HostPathOf(path, &host)) return FALSE;
  // WriteAttributes returns an errno value, with 0 for success.
  if (int err = sim::win32::WriteAttributes(host, attributes)) return Fail(ErrorForPath(err, host));
  return TRUE;
}

BOOL DeleteOf(const std::string& path) {
  std::filesystem::path host;
  if (!HostPathOf(path, &host)) return FALSE;
  // Comes after the mapping, so a refused path reports its own error. DeleteFileA uses this name
  // too.
  if (auto fault = sim::Machine::Current().TakeFault("DeleteFileW", {path}))
    return Fail(fault->error);
  DWORD attributes = sim::win32::ReadAttributes(host);
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(ErrorForPath(errno, host));
  // unlink goes by the permissions of the folder and would remove a read-only file, so the
  // attribute has to be checked here.
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
    return Fail(ERROR_ACCESS_DENIED);
  if (::unlink(host.c_str()) != 0) return Fail(ErrorForPath(errno, host));
  return TRUE;
}

// A rename is a change to folder entries, so the folder itself must be synced for it to survive a
// crash. This is a best effort: errors are not passed on.
void SyncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

BOOL MoveOf(const std::string& from, const std::string& to, DWORD flags) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
  std::filesystem::path src, dst;
  if (!HostPathOf(from, &src) || !HostPathOf(to, &dst)) return FALSE;
  if (auto fault = sim::Machine::Current().TakeFault("MoveFileExW", {from, to}))
    return Fail(fault->error);
  struct stat st;
  // lstat looks at a symbolic link itself, which is also what rename moves.
  if (::lstat(src.c_str(), &st) != 0) return Fail(ErrorForPath(errno, src));
  struct stat dst_st;
  if (::lstat(dst.c_str(), &dst_st) == 0) {
    // Replacing needs the flag and works only from file to file; a directory on either side is
    // refused.
    if (!(flags & MOVEFILE_REPLACE_EXISTING) || S_ISDIR(dst_st.st_mode) || S_ISDIR(st.st_mode)) {
      return Fail(ERROR_ALREADY_EXISTS);
    }
    // rename would replace a read-only target without complaint, so it is stopped here.
    if (sim::win32::ReadAttributes(dst) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    // EXDEV means that the two paths are on different file systems, where rename cannot work.
    // Without MOVEFILE_COPY_ALLOWED it is reported as ERROR_NOT_SAME_DEVICE.
    if (errno != EXDEV || !(flags & MOVEFILE_COPY_ALLOWED)) return Fail(ErrorForPath(errno, dst));
    std::error_code ec;
    std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Fail(sim::win32::WinErrorFromErrno(ec.value()));
    // The source is removed only after the copy has succeeded, so a failed copy does not lose the
    // file.
    std::filesystem::remove(src, ec);
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    SyncFolder(dst.parent_path());
    // A move between folders changes both, since one gains an entry and the other loses it.
    if (src.parent_path() != dst.parent_path()) SyncFolder(src.parent_path());
  }
  return TRUE;
}

BOOL CreateDirectoryOf(const std::string& path, LPSECURITY_ATTRIBUTES sa) {
  std::filesystem::path host;
  if (!HostPathOf(path, &host)) return FALSE;
  if (::mkdir(host.c_str(), sim::win32::CreationMode(sa, /*directory=*/true, 0755)) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    // mkdir gives ENOENT when a parent is missing, so this is a path error without a further
    // check.
    if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    return FailFromErrno(errno);
  }
  return TRUE;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  return AttributesOf(sim::win32::Narrow(lpFileName));
}
DWORD GetFileAttributesA(LPCSTR lpFileName) {
  return AttributesOf(lpFileName ? lpFileName : "");
}
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD a) {
  return SetAttributesOf(sim::win32::Narrow(lpFileName), a);
}
BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD a) {
  return SetAttributesOf(lpFileName ? lpFileName : "", a);
}
BOOL DeleteFileW(LPCWSTR lpFileName) {
  return DeleteOf(sim::win32::Narrow(lpFileName));
}
BOOL DeleteFileA(LPCSTR lpFileName) {
  return DeleteOf(lpFileName ? lpFileName : "");
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  // On Windows a null target asks for deletion at reboot, which is refused here just as MoveOf
  // refuses MOVEFILE_DELAY_UNTIL_REBOOT.
  if (!lpNewFileName) return Fail(ERROR_NOT_SUPPORTED);
  return MoveOf(sim::win32::Narrow(lpExistingFileName), sim::win32::Narrow(lpNewFileName), dwFlags);
}

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  if (!lpExistingFileName || !lpNewFileName) return Fail(ERROR_NOT_SUPPORTED);
  return MoveOf(lpExistingFileName, lpNewFileName, dwFlags);
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  // The move may cross file systems but fails if the target exists, because the replace flag is
  // not passed.
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  std::filesystem::path src, dst;
  if (!HostPathOf(sim::win32::Narrow(lpExistingFileName), &src) ||
      !HostPathOf(sim::win32::Narrow(lpNewFileName), &dst)) {
    return FALSE;
  }
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return Fail(ErrorForPath(errno, src));
  if (::stat(dst.c_str(), &st) == 0) {
    if (bFailIfExists) return Fail(ERROR_FILE_EXISTS);
    // Overwriting respects the read-only attribute, as CreateFile does.
    if (sim::win32::ReadAttributes(dst) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
  }
  std::error_code ec;
  // The refusals above have already been made, so an existing target may be overwritten at this
  // point.
  std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing, ec);
  // The source was found above, so a missing path is judged by the target's folder.
  if (ec) return Fail(ErrorForPath(ec.value(), dst));
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  return CreateDirectoryOf(sim::win32::Narrow(lpPathName), lpSecurityAttributes);
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  return CreateDirectoryOf(lpPathName ? lpPathName : "", lpSecurityAttributes);
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  std::filesystem::path host;
  if (!HostPathOf(sim::win32::Narrow(lpPathName), &host)) return FALSE;
  // rmdir removes only an empty directory; ENOTEMPTY becomes ERROR_DIR_NOT_EMPTY.
  if (::rmdir(host.c_str()) != 0) return Fail(ErrorForPath(errno, host));
  return TRUE;
}
