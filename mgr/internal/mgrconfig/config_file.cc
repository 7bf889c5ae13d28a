/*
 * Replaces a file by writing a temporary one beside it and moving that over the target. Each
 * failure after the open deletes the temporary file and leaves the target as it was.
 */
#include "mgr/internal/mgrconfig/config_file.h"

#include <windows.h>

#include <algorithm>

#include "mgr/internal/common/win_files.h"

namespace tolvamgr::mgrconfig {
namespace {

common::Error LastError(const std::string& what) {
  return common::WindowsError(what, GetLastError());
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  void Close() {
    if (ok()) CloseHandle(h_);
    // Marks the handle as closed so that the destructor does not close it twice.
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

}  // namespace

common::Error ReplaceWholeFile(const std::string& path, std::string_view bytes,
                               LPSECURITY_ATTRIBUTES sa) {
  const std::string temp = path + ".tmp";
  Handle file(CreateFileA(temp.c_str(), GENERIC_WRITE, 0, sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (!file.ok()) return LastError("open " + temp);
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit count, so larger content goes out in pieces of at most 1 GiB.
    DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, piece, &written, nullptr) || written == 0) {
      // The error is read first because closing and deleting can change it.
      auto err = LastError("write " + temp);
      file.Close();
      DeleteFileA(temp.c_str());
      return err;
    }
    done += written;
  }
  if (!FlushFileBuffers(file.get())) {
    auto err = LastError("flush " + temp);
    file.Close();
    DeleteFileA(temp.c_str());
    return err;
  }
  // The handle shares no access, so the move would fail while it is open.
  file.Close();
  if (!MoveFileExA(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    auto err = LastError("replace " + path);
    DeleteFileA(temp.c_str());
    return err;
  }
  return common::Error();
}

}  // namespace tolvamgr::mgrconfig
