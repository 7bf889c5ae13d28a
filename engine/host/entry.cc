/*
 * Takes the process from start to exit code: it publishes a clean-up list and a mutex, starts
 * logging, carries out the parsed command and then runs the clean-ups. Each branch of the dispatch
 * returns its code instead of ending the process, so control comes back to the one place where the
 * clean-ups run.
 */
#include "engine/host/entry.h"

#include <windows.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <spdlog/spdlog.h>

#include "common/release_version.h"
#include "engine/host/entry_command.h"
#include "engine/host/logging.h"
#include "engine/host/process_state.h"
#include "engine/host/run_state.h"
#include "engine/host/server_run.h"
#include "engine/host/service_shell.h"
#include "engine/host/service_status.h"
#include "engine/host/shutdown_cleaner.h"

namespace tolva {
namespace {

int Dispatch(int argc, wchar_t** argv) {
  EntryCommand command = ParseEntryCommand(argc, argv);
  switch (command.action) {
    case EntryCommand::Action::kInstall:
      if (InstallService() != 0) return kExitFailed;
      spdlog::info("Tolva service installed");
      return kExitOk;
    case EntryCommand::Action::kUninstall:
      if (UninstallService() != 0) return kExitFailed;
      spdlog::info("Tolva service uninstalled");
      return kExitOk;
    case EntryCommand::Action::kVersion:
      std::printf("%s\n", std::string(ReleaseVersionText()).c_str());
      return kExitOk;
    case EntryCommand::Action::kConsole:
      if (!SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)) {
        spdlog::error("Failed to set control handler");
        return kExitFailed;
      }
      // The run mode, port and pending state are set before RunServer, which receives the raw
      // arguments and not the parsed port.
      SetConsoleRun();
      SetGrpcPort(command.port);
      SetServiceState(SERVICE_START_PENDING, NO_ERROR, kStartStopWaitHint);
      return RunServer(argc, argv);
    case EntryCommand::Action::kRefused:
      spdlog::error("{}", command.error);
      std::fprintf(stderr, "%s\n", command.error.c_str());
      return kExitFailed;
    case EntryCommand::Action::kDispatcher:
      SetGrpcPort(command.port);
      RunServiceDispatcher();
      return kExitOk;
  }
  return kExitOk;
}

}  // namespace

int EntryMain(int argc, wchar_t** argv) {
  std::recursive_mutex instance_mutex;  // outlives the list that may use it
  // With nothrow a failed allocation shows up as null and gets its own exit code; logging is not
  // up yet, so the message goes to stderr.
  std::unique_ptr<ShutdownCleaner> cleaner(new (std::nothrow) ShutdownCleaner);
  if (!cleaner) {
    std::fputs("Failed to allocate shutdown cleaner\n", stderr);
    return kExitNoCleanupList;
  }
  PublishProcessState(cleaner.get(), &instance_mutex);
  // Added first and so run last: the other clean-ups still find the list and mutex published.
  cleaner->Add([] { PublishProcessState(nullptr, nullptr); });

  SetUpLogging();
  // Added before the dispatch, so clean-ups registered while the command runs come earlier and can
  // still log.
  cleaner->Add([] { spdlog::shutdown(); });
  spdlog::error("========TolvaServer startup!========");

  int exit_code = Dispatch(argc, argv);
  // Newest first: the process-wide objects, the logging, the published list.
  cleaner->RunAll();
  return exit_code;
}

}  // namespace tolva
