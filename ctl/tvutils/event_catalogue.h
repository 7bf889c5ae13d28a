// The product's event message catalogue (l10n\en-us.json under the install folder): events are
// stored as a code, a message version and key/value pairs, and shown through the catalogue's
// ${name} templates.
#ifndef TOLVA_CTL_TVUTILS_EVENT_CATALOGUE_H_
#define TOLVA_CTL_TVUTILS_EVENT_CATALOGUE_H_

#include <cstdint>
#include <map>
#include <string>

#include "ctl/common/status.h"

namespace tolvactl {

inline constexpr char kEventCatalogue[] = "C:/Program Files/Quorvex/l10n/en-us.json";

struct TolvaEvent {
  int64_t Code = 0;
  std::string Severity;
  std::map<std::string, std::string> Messages;  // by message version in decimal
};

// By event code in decimal.
using TolvaEventMap = std::map<std::string, TolvaEvent>;

Status GetEventL10nMap(TolvaEventMap* map, const std::string& path = kEventCatalogue);

// Each ${name} whose name is a key of `values` is replaced by its value; the others stay.
std::string ParseAndReplace(const std::string& text,
                            const std::map<std::string, std::string>& values);

}  // namespace tolvactl

#endif  // TOLVA_CTL_TVUTILS_EVENT_CATALOGUE_H_
