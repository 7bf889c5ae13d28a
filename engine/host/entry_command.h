// The engine's command line: what its first argument asks for.

#ifndef TOLVA_ENGINE_HOST_ENTRY_COMMAND_H_
#define TOLVA_ENGINE_HOST_ENTRY_COMMAND_H_

#include <string>

namespace tolva {

struct EntryCommand {
  enum class Action {
    kDispatcher,  // run as the service "TolvaServer"
    kInstall,
    kUninstall,
    kVersion,  // print the version text
    kConsole,  // a console run ("debug")
    kRefused,  // a bad argument; `error` says which
  };
  Action action = Action::kDispatcher;
  int port;  // the gRPC port
  std::string error;
};

// Reads the first argument, compared without regard to case:
//   (none)                      the service dispatcher
//   install | uninstall | -v    install, uninstall, version
//   debug                       a console run; further arguments are ignored
//   -p PORT                     the dispatcher, listening on PORT
//   -p PORT debug               a console run listening on PORT
//   anything else               the dispatcher ("-p" alone included)
// PORT must be a decimal number from 1 to 65535; any other word is refused.
EntryCommand ParseEntryCommand(int argc, const wchar_t* const* argv);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_ENTRY_COMMAND_H_
