#include "mgr/internal/services/signalcheck/signal_check_service.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/panic.h"

namespace tolvamgr::services::signalcheck {
namespace {

std::mutex g_mu;
CancelFunc g_cancel;  // the active watch's, or empty
std::atomic<bool> g_watching{false};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> guard(g_mu);
    cancel = g_cancel;
  }
  // A log-off ends the user's programs but not the services: the platform's default is right.
  if (!cancel || type == CTRL_LOGOFF_EVENT) return FALSE;
  cancel();
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
  // The platform ends a closed process as soon as its handlers return: holding this one lets
  // the tree stop and the process end on its own, after its shutdown lines, within the grace
  // the platform gives.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

SignalCheckService::SignalCheckService() {
  Init("SignalCheckService", [this](const Context& ctx) { doRun(ctx); });
}

void SignalCheckService::doRun(const Context& ctx) {
  log::Infof("[SignalCheckService] Initializing thread");
  SetShouldSubRun(true);
  ctx.Wait();
  log::Infof("[SignalCheckService] shutdown successfully");
}

SignalCheck NewSignalCheckService() {
  if (g_watching.exchange(true))
    log::RaisePanic("[SignalCheckService] signal watch already active");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    std::lock_guard<std::mutex> guard(g_mu);
    g_cancel = cancel;
  }
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    log::Errorf("[SignalCheckService] failed to watch console events: error %d",
                static_cast<int>(GetLastError()));
  }
  auto stop = [] {
    if (!g_watching.load()) return;
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    {
      std::lock_guard<std::mutex> guard(g_mu);
      g_cancel = nullptr;
    }
    g_watching.store(false);
  };
  return SignalCheck{std::make_shared<SignalCheckService>(), ctx, stop};
}

}  // namespace tolvamgr::services::signalcheck
