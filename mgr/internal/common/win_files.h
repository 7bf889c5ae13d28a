// Folder creation, whole-file reads and the errors of the Windows file calls, for the stores of
// the manager.
#ifndef TOLVA_MGR_INTERNAL_COMMON_WIN_FILES_H_
#define TOLVA_MGR_INTERNAL_COMMON_WIN_FILES_H_

#include <sddl.h>
#include <windows.h>

#include <string>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::common {

// `what` and the Windows error as an internal MgrError: "<what>: error <code>".
Error WindowsError(const std::string& what, DWORD code);

// Creates the folder (a Windows path) and every missing parent, each with `sa` when given; a
// folder already there is no error and keeps its access rights.
Error CreateFolders(const std::string& folder, LPSECURITY_ATTRIBUTES sa = nullptr);

// The whole file at `path` (a Windows path) into `out`, read while others may write or delete
// it; fails with "open <path>: error <code>" or "read <path>: error <code>".
Error ReadWholeFile(const std::string& path, std::string* out);

// Security attributes that open a new file or folder to LocalSystem (the service's account)
// and the administrators only: for the folder and files that hold accounts, hashes and keys.
class ServiceOnlyAccess {
 public:
  ServiceOnlyAccess();
  ~ServiceOnlyAccess();
  ServiceOnlyAccess(const ServiceOnlyAccess&) = delete;
  ServiceOnlyAccess& operator=(const ServiceOnlyAccess&) = delete;

  // Null when the descriptor could not be made: the defaults of the folder then apply.
  LPSECURITY_ATTRIBUTES get() { return attributes_.lpSecurityDescriptor ? &attributes_ : nullptr; }

 private:
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_WIN_FILES_H_
