// Properties of the machine read through WMI (computer system, product and
// BIOS in "ROOT\CIMV2"). COM is initialised and released within each query.

#ifndef TOLVA_ENGINE_PLATFORM_WMI_H_
#define TOLVA_ENGINE_PLATFORM_WMI_H_

#include <string>

struct IWbemLocator;
struct IWbemServices;

namespace tolva {

// Initialises COM on the calling thread and its process security, and
// connects to `name_space` with the current user's credentials. 0 with both
// interfaces set and COM initialised: the caller releases them and calls
// CoUninitialize. -1 (logged) with nothing left to release.
int wmi_connect(IWbemLocator** locator, IWbemServices** services, const std::string& name_space);

// Runs "SELECT * FROM <class_name>" in `name_space` and sets `value` to the
// text of `property` of the last object (UTF-8); no object leaves `value`
// as it was. -1 (logged) when the namespace, the query or the property
// cannot be read or the property is not a text; a null property reads as the
// empty text.
int wmi_query_property(const std::string& name_space, const std::string& property,
                       const std::string& class_name, std::string* value);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_WMI_H_
