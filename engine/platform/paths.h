// The well-known files of the installation: every path is the Program Files
// folder followed by a fixed suffix under "\Quorvex", built anew on each call.

#ifndef TOLVA_ENGINE_PLATFORM_PATHS_H_
#define TOLVA_ENGINE_PLATFORM_PATHS_H_

#include <string>

namespace tolva {

// The machine's Program Files folder (empty when it cannot be read).
std::string get_program_files_dir();

std::string get_config_path();         // ...\Quorvex\conf\tolva.conf
std::string get_event_db_path();       // ...\Quorvex\conf\event.db
std::string get_server_config_path();  // ...\Quorvex\conf\tolvaserver.conf
std::string get_log_dir();             // ...\Quorvex\logs\ (ends in a backslash)
std::string get_server_log_path();     // ...\Quorvex\logs\tolva_server.log
std::string get_stdout_log_path();     // ...\Quorvex\logs\tolva_server.stdout.log
std::string get_led_conf_dir();        // ...\Quorvex\led_conf\ (ends in a backslash)
std::string get_led_vendor_file();     // ...\Quorvex\led_conf\vendor.yaml

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_PATHS_H_
