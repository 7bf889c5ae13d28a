/*
 * Asks Windows for the Program Files folder and appends a fixed suffix for each known file or
 * folder. Nothing is cached or created: the getters only build text, and the lookup is repeated on
 * each call.
 */
#include "engine/platform/paths.h"

#include <windows.h>
#include <shlobj.h>

namespace tolva {
namespace {

std::string InInstallFolder(const char* suffix) { return get_program_files_dir() + suffix; }

}  // namespace

std::string get_program_files_dir() {
  // Zero-filled so that a failed lookup gives an empty string and not whatever the stack held.
  char folder[MAX_PATH] = {};
  // Not checked: an unreadable folder leaves the suffix on its own.
  SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, folder);
  return folder;
}

std::string get_config_path() { return InInstallFolder("\\Quorvex\\conf\\tolva.conf"); }
std::string get_event_db_path() { return InInstallFolder("\\Quorvex\\conf\\event.db"); }
std::string get_server_config_path() { return InInstallFolder("\\Quorvex\\conf\\tolvaserver.conf"); }
std::string get_log_dir() { return InInstallFolder("\\Quorvex\\logs\\"); }
std::string get_server_log_path() { return InInstallFolder("\\Quorvex\\logs\\tolva_server.log"); }
std::string get_stdout_log_path() { return InInstallFolder("\\Quorvex\\logs\\tolva_server.stdout.log"); }
std::string get_led_conf_dir() { return InInstallFolder("\\Quorvex\\led_conf\\"); }
std::string get_led_vendor_file() { return InInstallFolder("\\Quorvex\\led_conf\\vendor.yaml"); }

}  // namespace tolva
