// The GPUs of the machine as the GPU vendor's "nvidia-smi -q" report lists them.
#ifndef TOLVA_MGR_INTERNAL_HOST_NVIDIA_SMI_H_
#define TOLVA_MGR_INTERNAL_HOST_NVIDIA_SMI_H_

#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/host/host_types.h"

namespace tolvamgr::host {

// "failed to get GPU Arch": a GPU whose architecture or UUID reads "N/A".
common::Error ErrNoArch();

// The GPUs of a report, in its order. The count comes from the first "Attached GPUs" line;
// each block begins at a line that starts with "GPU". Malformed reports are logged as
// warnings and give what could be read.
std::vector<GPUInfo> parseNvidiaSMI(const std::string& report);

// One GPU from the line at `*cursor` on: it is complete once Product Name, Product Brand,
// Serial Number, Product Architecture and GPU UUID have all been seen (the cursor then stays
// on the last of them), or when the lines run out.
common::Result<GPUInfo> parseGPUFromLines(const std::vector<std::string>& lines, size_t* cursor);

// Runs "nvidia-smi -q" (found through the search path, no shell) and answers standard output
// and standard error together, or the reason it could not be run or failed.
common::Result<std::string> RunNvidiaSMI();

}  // namespace tolvamgr::host

#endif  // TOLVA_MGR_INTERNAL_HOST_NVIDIA_SMI_H_
