// Windows and message queues.

#include <windows.h>

#include <condition_variable>
#include <cwctype>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/win32/error_map.h"
#include "sim/win32/message_queue.h"

using sim::win32::Fail;

namespace {

// Where a sending thread waits for its answer. Sender and receiver share it; done and result are
// guarded by mu.
struct SendWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  LRESULT result = 0;
};

// The payload keeps the bytes that lParam points to alive until the message has been handled. A
// null wait means nobody waits for the result.
struct SentMessage {
  MSG msg{};
  std::shared_ptr<std::vector<uint8_t>> payload;
  std::shared_ptr<SendWait> wait;
};

// The messages of one thread. Sent ones go straight to the window procedure inside Take, while
// posted ones are returned to the caller; mu guards both lists.
struct ThreadQueue {
  std::thread::id owner;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SentMessage> sent;
  std::deque<MSG> posted;
};

// The procedure is copied from the class at creation, so unregistering the class leaves existing
// windows working.
struct Window {
  WNDPROC proc = nullptr;
  std::shared_ptr<ThreadQueue> queue;
};

struct Windowing {
  // Guards the tables below. It is not recursive, so it must be released before a window procedure
  // runs, since that may create, find or destroy windows.
  std::mutex mu;
  std::map<std::wstring, WNDPROC> classes;  // lower-case name
  ATOM next_atom = 0xC000;
  std::map<uintptr_t, Window> windows;
  uintptr_t next_window = 0x10010;
};

Windowing& W() {
  static auto* w = new Windowing();
  return *w;
}

// Made on a thread's first use. Its windows share ownership, so the queue can outlast the thread
// and other threads can still post to it.
std::shared_ptr<ThreadQueue>& CurrentQueue() {
  thread_local std::shared_ptr<ThreadQueue> queue;
  if (!queue) {
    queue = std::make_shared<ThreadQueue>();
    queue->owner = std::this_thread::get_id();
  }
  return queue;
}

std::wstring Lower(LPCWSTR s) {
  std::wstring out = s ? s : L"";
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

// Returns a copy, so callers can run the procedure without holding the window lock.
std::optional<Window> WindowOf(HWND hwnd) {
  std::lock_guard<std::mutex> guard(W().mu);
  auto it = W().windows.find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == W().windows.end()) return std::nullopt;
  return it->second;
}

void Post(ThreadQueue& q, const MSG& msg) {
  std::lock_guard<std::mutex> guard(q.mu);
  q.posted.push_back(msg);
  q.cv.notify_all();
}

bool Matches(const MSG& m, HWND hwnd, UINT min, UINT max) {
  // WM_QUIT passes every filter; it carries no window, and a loop that filters by window would
  // otherwise never see it.
  if (m.message == WM_QUIT) return true;
  if (hwnd && m.hwnd != hwnd) return false;
  if (min == 0 && max == 0) return true;
  return m.message >= min && m.message <= max;
}

// Handles every sent message waiting in the queue, on this thread.
void HandleSent(ThreadQueue& q, std::unique_lock<std::mutex>& lock) {
  while (!q.sent.empty()) {
    SentMessage s = std::move(q.sent.front());
    q.sent.pop_front();
    // The lock is held on entry and on return, but not while the procedure runs: that may post or
    // send to this same queue, which would deadlock.
    lock.unlock();
    LRESULT r = 0;
    // The window may have been destroyed since the message was sent. The result is then 0, and the
    // sender is still woken.
    if (auto w = WindowOf(s.msg.hwnd))
      r = w->proc(s.msg.hwnd, s.msg.message, s.msg.wParam, s.msg.lParam);
    if (s.wait) {
      std::lock_guard<std::mutex> guard(s.wait->mu);
      s.wait->done = true;
      s.wait->result = r;
      s.wait->cv.notify_all();
    }
    lock.lock();
  }
}

// One round of GetMessage/PeekMessage; `block` waits for a posted message.
bool Take(LPMSG out, HWND hwnd, UINT min, UINT max, bool remove, bool block) {
  auto q = CurrentQueue();
  std::unique_lock<std::mutex> lock(q->mu);
  for (;;) {
    // Sent messages are handled before each search, also after a wakeup, so a thread blocked in
    // GetMessageW still answers SendMessageW from other threads.
    HandleSent(*q, lock);
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
      if (!Matches(*it, hwnd, min, max)) continue;
      *out = *it;
      if (remove) q->posted.erase(it);
      return true;
    }
    if (!block) return false;
    q->cv.wait(lock);
  }
}

}  // namespace

namespace sim::win32 {

// Queues the message and returns without waiting for it to be handled; false means the window does
// not exist.
bool SendNotifyMessageWithPayload(HWND hwnd, UINT message, WPARAM wparam,
                                  std::shared_ptr<std::vector<uint8_t>> payload) {
  auto w = WindowOf(hwnd);
  if (!w) return false;
  SentMessage s;
  s.msg.hwnd = hwnd;
  s.msg.message = message;
  s.msg.wParam = wparam;
  // The data pointer stays valid after the move below, which hands over ownership without
  // relocating the vector.
  s.msg.lParam = payload ? reinterpret_cast<LPARAM>(payload->data()) : 0;
  s.payload = std::move(payload);
  std::lock_guard<std::mutex> guard(w->queue->mu);
  w->queue->sent.push_back(std::move(s));
  w->queue->cv.notify_all();
  return true;
}

}  // namespace sim::win32

ATOM RegisterClassExW(const WNDCLASSEXW* c) {
  if (!c || c->cbSize != sizeof(WNDCLASSEXW) || !c->lpfnWndProc || !c->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(W().mu);
  // Class names are compared in lower case, so "Main" and "MAIN" collide.
  std::wstring name = Lower(c->lpszClassName);
  if (W().classes.count(name)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  W().classes[name] = c->lpfnWndProc;
  return W().next_atom++;
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
  std::lock_guard<std::mutex> guard(W().mu);
  if (!W().classes.erase(Lower(lpClassName))) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
  return TRUE;
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam) {
  WNDPROC proc;
  HWND hwnd;
  {
    std::lock_guard<std::mutex> guard(W().mu);
    auto it = W().classes.find(Lower(lpClassName));
    if (it == W().classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    proc = it->second;
    uintptr_t id = W().next_window;
    W().next_window += 2;
    // Entered before WM_CREATE is sent, so the handler can already use its window. The creating
    // thread's queue makes that thread the owner.
    W().windows[id] = Window{proc, CurrentQueue()};
    hwnd = reinterpret_cast<HWND>(id);
  }
  CREATESTRUCTW cs{lpParam,
                   hInstance,
                   hMenu,
                   hWndParent,
                   nHeight,
                   nWidth,
                   Y,
                   X,
                   static_cast<LONG>(dwStyle),
                   lpWindowName,
                   lpClassName,
                   dwExStyle};
  // A result of -1 refuses the creation: the window is taken out again without a WM_DESTROY.
  if (proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    std::lock_guard<std::mutex> guard(W().mu);
    W().windows.erase(reinterpret_cast<uintptr_t>(hwnd));
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  return hwnd;
}

BOOL DestroyWindow(HWND hWnd) {
  auto w = WindowOf(hWnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // Only the thread that created the window may destroy it.
  if (w->queue->owner != std::this_thread::get_id()) return Fail(ERROR_ACCESS_DENIED);
  // Sent while the window is still in the table, so the handler can use the handle one last time.
  w->proc(hWnd, WM_DESTROY, 0, 0);
  std::lock_guard<std::mutex> guard(W().mu);
  W().windows.erase(reinterpret_cast<uintptr_t>(hWnd));
  return TRUE;
}

BOOL IsWindow(HWND hWnd) {
  return WindowOf(hWnd).has_value();
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  if (Msg == WM_CLOSE) DestroyWindow(hWnd);
  return 0;
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) return Fail(ERROR_INVALID_PARAMETER);
  // The result needs no check, as a blocking Take returns only with a message. WM_QUIT is copied
  // out too, so the caller can read the exit code from wParam.
  Take(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
  return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) return Fail(ERROR_INVALID_PARAMETER);
  // Without PM_REMOVE the message stays queued and the next call can return it again.
  return Take(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg & PM_REMOVE, false);
}

BOOL TranslateMessage(const MSG*) {
  return FALSE;
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg || !lpMsg->hwnd) return 0;
  auto w = WindowOf(lpMsg->hwnd);
  if (!w) return 0;
  return w->proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  MSG msg{hWnd, Msg, wParam, lParam, static_cast<DWORD>(GetTickCount64()), {0, 0}};
  // Without a window the message goes to the calling thread's own queue; DispatchMessageW later
  // ignores it, so the message loop must handle it itself.
  if (!hWnd) {
    Post(*CurrentQueue(), msg);
    return TRUE;
  }
  auto w = WindowOf(hWnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  Post(*w->queue, msg);
  return TRUE;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto w = WindowOf(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // A direct call on the owner's thread: waiting here would block the only thread that could
  // answer.
  if (w->queue->owner == std::this_thread::get_id()) return w->proc(hWnd, Msg, wParam, lParam);
  auto wait = std::make_shared<SendWait>();
  {
    // This scope ends before the wait because the receiver needs the queue lock to pick the
    // message up.
    std::lock_guard<std::mutex> guard(w->queue->mu);
    SentMessage s;
    s.msg = MSG{hWnd, Msg, wParam, lParam, 0, {0, 0}};
    s.wait = wait;
    w->queue->sent.push_back(std::move(s));
    w->queue->cv.notify_all();
  }
  std::unique_lock<std::mutex> lock(wait->mu);
  // Returns once the owner thread has handled the message in GetMessageW or PeekMessageW. The done
  // flag covers an answer that arrives before the wait starts.
  wait->cv.wait(lock, [&] { return wait->done; });
  return wait->result;
}

void PostQuitMessage(int nExitCode) {
  // Queued behind messages already posted, so those come out first.
  MSG msg{nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0, 0, {0, 0}};
  Post(*CurrentQueue(), msg);
}
