// Local stream sockets of the simulated machine: its control sockets sit in
// the machine folder, whose path may be longer than a socket address holds.

#ifndef TOLVA_SIM_MACHINE_UNIX_SOCKET_H_
#define TOLVA_SIM_MACHINE_UNIX_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace sim {

// Binds (or connects) `fd` to `path`: 0, or -1 with errno set. A path longer
// than sun_path is reached through its folder's descriptor
// (/proc/self/fd/N/name), which Linux resolves like the full path.
int AttachUnixSocket(int fd, const std::filesystem::path& path, bool bind_it);

enum class TransferResult { kDone, kClosed, kTimedOut };

// Receives or sends exactly `size` bytes before `deadline`.
TransferResult TransferAll(int fd, void* buffer, size_t size, bool receive,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_UNIX_SOCKET_H_
