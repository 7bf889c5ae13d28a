// The virtual NVMe controller driver's notice that a drive the product's
// miniport serves has arrived.

#ifndef TOLVA_SIM_VNVME_DRIVE_ARRIVAL_H_
#define TOLVA_SIM_VNVME_DRIVE_ARRIVAL_H_

#include <string>

namespace vnvme {

// The miniport registers a freshly started drive without an event (it
// announces only a restart after a stop), so this driver, which sees the
// product's adapters arrive, tells the engine that the drive with `nqn` is
// back. Nothing happens for a drive the kernel library does not hold (one
// that Windows' own driver serves).
void AnnounceDriveArrival(const std::string& nqn);

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_DRIVE_ARRIVAL_H_
