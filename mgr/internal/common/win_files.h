// Folder creation and the errors of the Windows file calls, for the stores of the manager.
#ifndef TOLVA_MGR_INTERNAL_COMMON_WIN_FILES_H_
#define TOLVA_MGR_INTERNAL_COMMON_WIN_FILES_H_

#include <windows.h>

#include <string>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::common {

// `what` and the Windows error as an internal MgrError: "<what>: error <code>".
Error WindowsError(const std::string& what, DWORD code);

// Creates the folder (a Windows path) and every missing parent; a folder already there is no
// error.
Error CreateFolders(const std::string& folder);

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_WIN_FILES_H_
