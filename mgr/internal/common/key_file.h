// A new file of random key bytes, made once however many processes race to make it.
#ifndef TOLVA_MGR_INTERNAL_COMMON_KEY_FILE_H_
#define TOLVA_MGR_INTERNAL_COMMON_KEY_FILE_H_

#include <cstddef>
#include <string>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::common {

// Writes `size` random bytes as lower-case hex and a newline to `path` (a Windows path), its
// folder made when missing; file and folder are open to the service and the administrators
// only, since a key unlocks what it guards. The file is written under a temporary name and moved
// into place without replacing: the first process to finish wins, and every process then reads
// the winner's file. `what` names the file in the errors: "create <what> <path>: error <code>",
// "write <what> <path>", "no random bytes for the <what>".
Error CreateRandomKeyFile(const std::string& path, size_t size, const std::string& what);

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_KEY_FILE_H_
