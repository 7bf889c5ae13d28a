// simctl create: writes a new machine folder.

#include <cstdlib>

#include "sim/machine/machine.h"
#include "sim/tools/simctl/verb.h"

namespace sim::simctl {
namespace {

// The FOLDER argument wins over the folder NamedMachineFolder gives, and the default is the last
// resort.
std::filesystem::path TargetFolder(const Args& args) {
  if (!args.positional().empty()) return args.positional()[0];
  std::filesystem::path named = NamedMachineFolder();
  return named.empty() ? Machine::DefaultFolder() : named;
}

int Create(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.positional().size() > 1) {
    err << "simctl create: one FOLDER at most\n";
    return 2;
  }
  MachineSpec spec;
  struct Count {
    const char* option;
    int* field;
    int min, max;
  };
  // Each row ties an option to the field it fills and its accepted range, so a new count needs
  // just a row here. An option left out keeps the default of MachineSpec. For example, --gpus 9 is
  // over the limit of 8 and ends with code 2.
  const Count counts[] = {{"nvme", &spec.nvme_count, 0, 64},
                          {"slots", &spec.slots, 0, 64},
                          {"gpus", &spec.gpu_count, 0, 8},
                          {"numa-nodes", &spec.numa_nodes, 1, 8}};
  for (const Count& c : counts) {
    if (auto v = args.Value(c.option)) {
      auto n = ParseCount(*v, c.min, c.max);
      if (!n) {
        err << "simctl create: --" << c.option << " wants a number from " << c.min << " to "
            << c.max << ", not '" << *v << "'\n";
        return 2;
      }
      *c.field = *n;
    }
  }
  if (auto v = args.Value("size")) {
    auto size = ParseSize(*v);
    // The lower bound is 134217728 bytes. One sector more, 134218240, is refused because it is not
    // a multiple of 4096.
    if (!size || *size < (uint64_t{128} << 20) || *size % 4096 != 0) {
      err << "simctl create: --size wants a size of 128M or more in whole 4 KiB blocks (e.g. 32G), "
             "not '"
          << *v << "'\n";
      return 2;
    }
    spec.nvme_size_bytes = *size;
  }
  // A negative slot count means that --slots was not given. The test waits until both counts are
  // parsed, so it also compares --slots with the default SSD count: --slots 2 alone fails against
  // 4 SSDs.
  if (spec.slots >= 0 && spec.slots < spec.nvme_count) {
    err << "simctl create: --slots " << spec.slots << " leaves no slot for " << spec.nvme_count
        << " NVMe SSDs\n";
    return 2;
  }
  spec.product_installed = !args.Flag("no-product");
  std::filesystem::path folder = TargetFolder(args);
  // Checked before anything is written, so an existing machine is kept. The test is for
  // machine.json, so a folder without that file is accepted. Code 1 marks this refusal, while
  // wrong arguments give 2.
  if (std::filesystem::exists(folder / "machine.json")) {
    err << "simctl create: " << folder.string() << " already holds a machine\n";
    return 1;
  }
  Machine::Create(folder, spec);
  // The shift turns bytes into MiB, so 32G is shown as 32768 MiB.
  out << "created " << std::filesystem::absolute(folder).string() << ": " << spec.nvme_count
      << " NVMe SSD(s) of " << (spec.nvme_size_bytes >> 20) << " MiB, " << spec.gpu_count
      << " GPU(s), " << spec.numa_nodes << " NUMA node(s)\n";
  return 0;
}

const Registration kCreate({
    "create",
    "Create a machine folder: PCIe slots with NVMe SSDs (sparse backing files), GPUs, NUMA nodes",
    "simctl create [options] [FOLDER]",
    {
        {"nvme", "COUNT", "NVMe SSDs, one per slot from slot 1 (default 4)"},
        {"size", "SIZE", "capacity of each SSD, e.g. 512M, 32G, 2T (default 32G)"},
        {"slots", "COUNT", "PCIe slots with a port (default: one per SSD)"},
        {"gpus", "COUNT", "GPUs (default 1)"},
        {"numa-nodes", "COUNT", "NUMA nodes; the slots are split among them (default 1)"},
        {"no-product", "", "leave the product's drivers and virtual NVMe controller out"},
    },
    Create,
});

}  // namespace
}  // namespace sim::simctl
