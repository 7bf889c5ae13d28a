// The engine's name as Windows knows it: the service, and the source of its
// event-log entries.

#ifndef TOLVA_ENGINE_HOST_SERVICE_NAME_H_
#define TOLVA_ENGINE_HOST_SERVICE_NAME_H_

namespace tolva {

inline constexpr wchar_t kServiceName[] = L"TolvaServer";

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SERVICE_NAME_H_
