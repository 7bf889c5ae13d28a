// The NVMe SMART / Health Information log page (log 02h) in the fields of
// the control API's NVMeSMARTLog.

#ifndef TOLVA_ENGINE_API_SMART_LOG_FIELDS_H_
#define TOLVA_ENGINE_API_SMART_LOG_FIELDS_H_

#include <cstdint>

namespace tvapi {
class NVMeSMARTLog;
}

namespace tolva {

// `page`: the 512 bytes as the drive read them (little-endian fields);
// `celsius`: the composite temperature the drive stored with the page.
void DecodeSmartLog(const uint8_t* page, int16_t celsius, tvapi::NVMeSMARTLog* log);

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_SMART_LOG_FIELDS_H_
