// The WMI of the machine, behind the interfaces of <wbemidl.h>: namespaces,
// classes and their objects from the "wmi" section of machine.json,
//
//   "wmi": {"<namespace>": {"<class>": [{"<property>": value, ...}, ...]}}
//
// with string, integer, boolean or null values. A machine without the section
// has the default one (ROOT\CIMV2 computer system, product, BIOS, operating
// system and processor). Names of namespaces, classes and properties compare
// without regard to case.

#ifndef TOLVA_SIM_WIN32_WMI_H_
#define TOLVA_SIM_WIN32_WMI_H_

#include <wbemidl.h>

#include <nlohmann/json.hpp>

namespace sim::win32 {

// The "wmi" section of `state`, or the default one when it has none.
nlohmann::json WmiRepository(const nlohmann::json& state);

// The class object of CLSID_WbemLocator, asked for interface `riid`.
HRESULT CreateWbemLocator(REFIID riid, void** ppv);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_WMI_H_
