// The event kernel object.

#ifndef TOLVA_SIM_WIN32_EVENT_OBJECT_H_
#define TOLVA_SIM_WIN32_EVENT_OBJECT_H_

#include "sim/win32/handle_table.h"

namespace sim::win32 {

class EventObject : public KernelObject {
 public:
  EventObject(bool manual_reset, bool signaled)
      : manual_reset_(manual_reset), signaled_(signaled) {}

  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return signaled_; }
  void ConsumeLocked() override {
    // An auto-reset event drops its signal when it is consumed; a manual-reset one keeps it until
    // Reset or ResetLocked.
    if (!manual_reset_) signaled_ = false;
  }

  void Set();
  void Reset();
  void SetLocked() {
    // The flag changes before the notification, so code that reacts to it finds the new state.
    signaled_ = true;
    SignalChangedLocked();
  }
  void ResetLocked() { signaled_ = false; }

 private:
  const bool manual_reset_;
  bool signaled_;
};

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_EVENT_OBJECT_H_
