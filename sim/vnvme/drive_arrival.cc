/*
 * Looks a drive up by NQN, passes its adapter to the arrival notice, and releases the queried
 * record only afterwards.
 */
#include "sim/vnvme/drive_arrival.h"

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace vnvme {

void AnnounceDriveArrival(const std::string& nqn) {
  PciNvmeRecord record{};
  if (nqn.empty() || tolva_query_pci_nvme(nqn.c_str(), &record) != 0) return;
  tolva_notify_pd_arrived(reinterpret_cast<PDEVICE_OBJECT>(record.adapter_fdo));
  tolva_release_pci_nvme(&record);
}

}  // namespace vnvme
