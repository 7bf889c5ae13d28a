// The machine's baseboard management controller as its IPMI driver shows it
// through WMI: the method "RequestResponse" of the class "Microsoft_IPMI" in
// "ROOT\WMI". What it answers comes from the "bmc" section of machine.json,
//
//   "bmc": {
//     "generation": 48,                        // server generation byte
//     "drive_bays": {"0000:41:00.0": [bay, slot]},
//     "answers": {"30:d5": {"ccode": 193, "data": [..], "size": 5}},
//     "received": [{"netfn": .., "cmd": .., "lun": .., "sa": .., "data": [..]}]
//   }
//
// "answers" (keyed by network function and command in hex) overrides the
// built-in answer of a request: its completion code, its data bytes, and the
// "ResponseDataSize" reported (normally one more than the data). Every request
// is appended to "received", and each drive-state request sets
// "drive_states" ("bay:slot" to its state word).

#ifndef TOLVA_SIM_WIN32_BMC_H_
#define TOLVA_SIM_WIN32_BMC_H_

#include <nlohmann/json.hpp>

namespace sim::win32 {

// The output parameters ("CompletionCode", "ResponseDataSize",
// "ResponseData") of one request given by its input parameters.
nlohmann::json BmcRequestResponse(const nlohmann::json& in);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_BMC_H_
