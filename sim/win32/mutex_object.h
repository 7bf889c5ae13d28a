// The mutex kernel object: owned by one thread at a time, which may take it
// again (each wait counts, each ReleaseMutex gives one back). A named mutex is
// one object for every process of the machine: besides its owner thread in
// this process, its owner lock across processes (an exclusive lock on a file
// beside its name) is held while a thread of this process owns it.

#ifndef TOLVA_SIM_WIN32_MUTEX_OBJECT_H_
#define TOLVA_SIM_WIN32_MUTEX_OBJECT_H_

#include <memory>
#include <thread>

#include "sim/win32/handle_table.h"
#include "sim/win32/machine_name.h"

namespace sim::win32 {

class MutexObject : public KernelObject {
 public:
  // `name` null: an unnamed mutex. `owner_fd` is the open owner lock file of
  // a named one.
  MutexObject(std::unique_ptr<MachineName> name, int owner_fd);
  ~MutexObject() override;

  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override;
  void ConsumeLocked() override;
  void ForgoLocked() override;
  bool SignaledElsewhere() const override { return name_ != nullptr; }

  // Gives one take back; false when the calling thread does not own it.
  bool Release();

 private:
  // The owner lock across processes; true when this process holds it.
  bool HoldAcrossProcessesLocked() const;
  void DropAcrossProcessesLocked() const;

  const std::unique_ptr<MachineName> name_;
  const int owner_fd_;
  mutable bool process_holds_ = false;
  std::thread::id owner_;
  unsigned count_ = 0;
};

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_MUTEX_OBJECT_H_
