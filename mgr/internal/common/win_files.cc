/*
 * Makes folders, reads files and builds restricted security attributes through the Windows API.
 * The folder and read functions stop at the first failed call and return its code through
 * WindowsError. The access object reports nothing: a failed conversion just leaves its descriptor
 * null.
 */
#include "mgr/internal/common/win_files.h"

namespace tolvamgr::common {

Error WindowsError(const std::string& what, DWORD code) {
  return MgrError(ErrInternal, what + ": error " + std::to_string(code));
}

Error CreateFolders(const std::string& folder, LPSECURITY_ATTRIBUTES sa) {
  if (folder.empty()) return Error();
  // Each prefix ending before a separator, then the whole path ("C:\" itself is never made).
  size_t start = folder.size() > 2 && folder[1] == ':' ? 3 : 1;
  // For "C:\a\b" the search starts at 3, so the passes try "C:\a" and then the whole path.
  for (size_t cut = folder.find_first_of("\\/", start);;
       cut = folder.find_first_of("\\/", cut + 1)) {
    std::string part = folder.substr(0, cut);
    if (!part.empty() && !CreateDirectoryA(part.c_str(), sa)) {
      DWORD code = GetLastError();
      if (code != ERROR_ALREADY_EXISTS) return WindowsError("create folder " + part, code);
    }
    // Must return before the loop steps on: npos + 1 wraps to 0 and the search would start over.
    if (cut == std::string::npos) return Error();
  }
}

Error ReadWholeFile(const std::string& path, std::string* out) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return WindowsError("open " + path, GetLastError());
  out->clear();
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      // Built before CloseHandle, which may replace the last error code.
      Error err = WindowsError("read " + path, GetLastError());
      CloseHandle(file);
      return err;
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out->append(buffer, n);
  }
  CloseHandle(file);
  return Error();
}

ServiceOnlyAccess::ServiceOnlyAccess() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // P blocks entries inherited from the parent folder, and OICI passes these two on to files and
  // folders made inside.
  if (ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)",
                                                           SDDL_REVISION_1, &descriptor, nullptr)) {
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor;
    attributes_.bInheritHandle = FALSE;
  }
}

ServiceOnlyAccess::~ServiceOnlyAccess() {
  // The conversion allocates the descriptor itself, and LocalFree is the call that releases it.
  if (attributes_.lpSecurityDescriptor != nullptr) LocalFree(attributes_.lpSecurityDescriptor);
}

}  // namespace tolvamgr::common
