// What the host reads out of the running device image for a diagnostic
// report after a GPU assertion: the text device code printed into the printf
// buffer, and the RAID command and parity job pools.

#ifndef TOLVA_ENGINE_GPU_DIAGNOSTICS_H_
#define TOLVA_ENGINE_GPU_DIAGNOSTICS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolva {

// The printf buffer of the current launch (device address; 0 when none) and
// the host's read position in it.
void set_printf_buffer(uint64_t device_address);
uint64_t printf_buffer();

// The lines of the records in `buffer` (65536 bytes, device layout) from the
// device write offset `write` to the end, then from `read` up to `write`.
std::vector<std::string> read_printf_records(const uint8_t* buffer, size_t read, size_t write);

// Logs every printf record written since the last call, at error level.
void get_assert_info();

// Size of the buffer `dump_pools` fills.
constexpr size_t kPoolDumpSize = 8 + 4210688 + 136314904;
// Copies the pool fill count and both pools into `buffer`: 0 or -1.
int dump_pools(uint8_t* buffer);

}  // namespace tolva

#endif  // TOLVA_ENGINE_GPU_DIAGNOSTICS_H_
