// The LED configuration files shipped under the install folder's led_conf:
// which files fit the running machine (its system attributes through WMI and
// its processor) and how they read into one LedConfig.
//
//   led_conf\vendor.yaml                   vendors: {<folder>: [<sys_vendor>, ...]}
//   led_conf\<folder>\default.yaml         the vendor's defaults
//   led_conf\<folder>\<name>.yaml          a product: <name> occurs in the product name
//   led_conf\<folder>\<sub>\index.yaml     <sub> occurs in the product name; its entries
//   led_conf\<folder>\<sub>\<entry>.yaml   choose a file by whole-match expressions over
//                                          system attributes and the processor
//
// Results are 0, -1 (a system attribute cannot be read), -2 (no file fits),
// -5 (a file cannot be read or converted), -22 (a malformed index, or an
// attribute it names cannot be read), or minus the Windows error of a folder
// listing that cannot be opened.

#ifndef TOLVA_ENGINE_PLATFORM_LED_CONFIG_FILES_H_
#define TOLVA_ENGINE_PLATFORM_LED_CONFIG_FILES_H_

#include <string>

#include "engine/platform/kernel_requests.h"
#include "tolvaapi_public.pb.h"

namespace tolva {

// Reads the vendor's default file (when there is one) and then the product's
// file into `config`, the product's second. 0 when a product file was read,
// or when there is none but a default file was found.
int load_led_config(const KernelChannel& channel, tvapi::LedConfig* config);

// The vendor's default.yaml (`is_default`) or the product's LED file.
int find_led_config_file(const KernelChannel& channel, std::string* path, bool is_default);

// The folder that vendor.yaml lists `vendor` under.
int find_vendor_folder(std::string* folder, const std::string& vendor);

// The LED file the first matching entry of `subfolder`\index.yaml names.
int match_index_yaml(const KernelChannel& channel, std::string* path, const std::string& subfolder);

// A system attribute: sys_vendor, product_name, product_version,
// bios_version, or any other property of the computer system.
int get_sysinfo(std::string* value, const std::string& attribute);

// Reads one LED file into `config`. With `optional_keys` absent keys are
// silent, otherwise each is warned about. 0 or -5.
int parse_led_yaml(tvapi::LedConfig* config, const std::string& path, bool optional_keys);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_LED_CONFIG_FILES_H_
