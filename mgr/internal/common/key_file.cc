/*
 * Creates a key file in steps whose order matters: folder, random bytes, a flushed temporary file,
 * then the move to the final name. The final name therefore never shows a half-written key.
 */
#include "mgr/internal/common/key_file.h"

#include <openssl/rand.h>
#include <windows.h>

#include <vector>

#include "mgr/internal/common/hex.h"
#include "mgr/internal/common/win_files.h"

namespace tolvamgr::common {

Error CreateRandomKeyFile(const std::string& path, size_t size, const std::string& what) {
  ServiceOnlyAccess access;
  size_t slash = path.find_last_of('\\');
  if (slash != std::string::npos) CreateFolders(path.substr(0, slash), access.get());
  std::vector<unsigned char> fresh(size);
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    return NewError("no random bytes for the " + what);
  }
  std::string text = Hex(fresh.data(), fresh.size()) + "\n";
  // The process id keeps racing processes off each other's temporary file.
  std::string temporary = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, access.get(), CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return NewError("create " + what + " " + path + ": error " + std::to_string(GetLastError()));
  }
  DWORD written = 0;
  BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            FlushFileBuffers(file);
  CloseHandle(file);
  if (!ok || written != text.size()) {
    DeleteFileA(temporary.c_str());
    return NewError("write " + what + " " + path);
  }
  // Without the replace flag the move fails when the path already exists, and losing that race is
  // no error. The delete then removes the loser's temporary; after a successful move it finds
  // nothing.
  MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
  DeleteFileA(temporary.c_str());
  return Error();
}

}  // namespace tolvamgr::common
