/*
 * Copies fields at fixed offsets of a raw SMART page into a protobuf message without scaling or
 * checking them, reading through two small helpers that accept any byte offset.
 */
#include "engine/api/smart_log_fields.h"

#include <cstring>

#include "engine/platform/byte_fields.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

// Little-endian fields of the SMART page, as the host reads them.
uint64_t U64(const uint8_t* page, size_t offset) {
  // A byte page promises no 8-byte alignment, so the value is copied out rather than read through
  // a cast pointer. The copy keeps the bytes in order, which gives the right number on a
  // little-endian host.
  uint64_t value;
  std::memcpy(&value, page + offset, sizeof(value));
  return value;
}
uint32_t U32(const uint8_t* page, size_t offset) {
  return load_u32(page, offset);
}

}  // namespace

// The highest read is four bytes at offset 228, so `page` must hold at least 232 bytes; the length
// is not checked here.
void DecodeSmartLog(const uint8_t* page, int16_t celsius, tvapi::NVMeSMARTLog* log) {
  log->set_critical_warning(page[0]);
  // The page's own temperature in bytes 1 and 2 is in kelvins, so the stored Celsius value is used
  // instead.
  log->set_temperature(static_cast<uint32_t>(celsius));
  log->set_available_spare(page[3]);
  log->set_spare_thresh(page[4]);
  log->set_percent_used(page[5]);
  log->set_endurance_group_critical_warning_summary(page[6]);
  // From here to offset 191 each counter is 128 bits wide and goes out as two halves: the low 64
  // bits at its offset, the high 64 bits eight bytes later. The full count is high * 2^64 + low.
  log->set_data_units_read_low(U64(page, 32));
  log->set_data_units_read_high(U64(page, 40));
  log->set_data_units_written_low(U64(page, 48));
  log->set_data_units_written_high(U64(page, 56));
  log->set_host_reads_low(U64(page, 64));
  log->set_host_reads_high(U64(page, 72));
  log->set_host_writes_low(U64(page, 80));
  log->set_host_writes_high(U64(page, 88));
  log->set_controller_busy_time_low(U64(page, 96));
  log->set_controller_busy_time_high(U64(page, 104));
  log->set_power_cycles_low(U64(page, 112));
  log->set_power_cycles_high(U64(page, 120));
  log->set_power_on_hours_low(U64(page, 128));
  log->set_power_on_hours_high(U64(page, 136));
  log->set_unsafe_shutdown_low(U64(page, 144));
  log->set_unsafe_shutdown_high(U64(page, 152));
  log->set_media_errors_low(U64(page, 160));
  log->set_media_errors_high(U64(page, 168));
  log->set_number_of_error_log_entries_low(U64(page, 176));
  log->set_number_of_error_log_entries_high(U64(page, 184));
  // From here on the fields are 32 bits wide. Offsets 200 to 215 are not carried over.
  log->set_warning_composite_temperature_time(U32(page, 192));
  log->set_critical_composite_temperature_time(U32(page, 196));
  log->set_thermal_temperature_1_transition_count(U32(page, 216));
  log->set_thermal_temperature_2_transition_count(U32(page, 220));
  log->set_thermal_temperature_1_total_time(U32(page, 224));
  log->set_thermal_temperature_2_total_time(U32(page, 228));
}

}  // namespace tolva
