// The SED key file of "edit config sed file": one "<GUID>,<KEY>" per line. The keys are
// secrets: they go into the request and nowhere else.
#ifndef TOLVA_CTL_SUBCMD_EDIT_SED_KEY_FILE_H_
#define TOLVA_CTL_SUBCMD_EDIT_SED_KEY_FILE_H_

#include <string>

#include "ctl/common/status.h"
#include "tolvaapi_public.pb.h"

namespace tolvactl {

// Adds the file's keys (locking range 0) to the key map. Lines end with LF or CR LF; blanks
// anywhere are dropped; a line left empty is skipped; each other line holds one comma, a GUID
// with a known prefix before it and the key (possibly empty) after it. The first bad line ends
// the reading with its error; a later line of the same GUID wins.
Status ReadSedKey(const std::string& file_name, tvapi::SedConfig* config);

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_EDIT_SED_KEY_FILE_H_
