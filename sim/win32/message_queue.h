// Per-thread message queues and the windows that belong to them.

#ifndef TOLVA_SIM_WIN32_MESSAGE_QUEUE_H_
#define TOLVA_SIM_WIN32_MESSAGE_QUEUE_H_

#include <memory>
#include <vector>

#include <windows.h>

namespace sim::win32 {

// Queues a message to be handled by the window's procedure on the window's
// thread inside its message loop, without waiting; `payload` (pointed to by
// lParam) lives until the procedure has returned. False when the window does
// not exist.
bool SendNotifyMessageWithPayload(HWND hwnd, UINT message, WPARAM wparam,
                                  std::shared_ptr<std::vector<uint8_t>> payload);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_MESSAGE_QUEUE_H_
