// Whole-file reads and crash-safe whole-file replacement of the configuration file, by
// Windows path.
#ifndef TOLVA_MGR_INTERNAL_MGRCONFIG_CONFIG_FILE_H_
#define TOLVA_MGR_INTERNAL_MGRCONFIG_CONFIG_FILE_H_

#include <windows.h>

#include <string>
#include <string_view>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/win_files.h"

namespace tolvamgr::mgrconfig {

// The common read, named here too for the callers that read the files this folder keeps.
using common::ReadWholeFile;

// The bytes go to "<path>.tmp" in the same folder, are flushed, and the temporary file is then
// moved over `path` with write-through: a crash at any moment leaves the old content or the
// new, never an empty or partial file.
// The new file is created with `sa` when given.
common::Error ReplaceWholeFile(const std::string& path, std::string_view bytes,
                               LPSECURITY_ATTRIBUTES sa = nullptr);

}  // namespace tolvamgr::mgrconfig

#endif  // TOLVA_MGR_INTERNAL_MGRCONFIG_CONFIG_FILE_H_
