// Raw IPMI requests to the baseboard management controller through the
// Windows IPMI driver's WMI class "Microsoft_IPMI" in "ROOT\WMI", and the
// drive-slot state requests of the one server maker whose slot LEDs are lit
// by the controller. The connection is process-wide and unlocked: its only
// user is the LED manager, which serialises its calls.

#ifndef TOLVA_ENGINE_PLATFORM_IPMI_H_
#define TOLVA_ENGINE_PLATFORM_IPMI_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tolva {

// Opens the connection; 0, or -1 with nothing left open. Failure lines go to
// standard output when `debug` is set.
int ipmi_open_ms(bool debug);
// Releases the connection (when open) and leaves COM.
void ipmi_close_ms();
bool ipmi_is_open();

// Sends one request and waits for its answer. `response` is zeroed up to
// `*response_length` first; on return `*response_length` is the number of
// data bytes given (never more than the caller's buffer or the answer holds)
// and `*completion_code` the controller's code. 0 when the controller
// answered (whatever its code), -1 or the failure of `ipmi_open_ms`
// otherwise. `bus` is not used.
int ipmi_cmdraw_ms(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, uint8_t bus,
                   const uint8_t* request, int request_length, uint8_t* response,
                   int* response_length, uint8_t* completion_code, bool debug);

// One command of a raw command text: network function, command and data.
struct IpmiRawCommand {
  uint8_t netfn = 0;
  uint8_t cmd = 0;
  std::vector<uint8_t> data;
};

// Cuts `text` into commands at '&' and each command into numbers at blanks
// ("ipmitool..." and "raw..." words skipped, "0x" hexadecimal, else decimal).
// A command holding a word that is no number, a number above 255, or fewer
// than two numbers is not sendable: it is returned in `rejected`.
std::vector<IpmiRawCommand> ipmi_parse_raw_text(const std::string& text,
                                                std::vector<std::string>* rejected);

// Sends every command of `text`, closing the connection after each. 0 when
// every command was sent and answered with code 0, else -1 (each failure is
// logged).
int ipmi_run_raw_text(const std::string& text);

// Sets the state of the drive slot holding PCI function bus:device.function
// (state codes are the LED manager's). Failures are only logged; always 0.
int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t state);

// Forgets the learned server generation (tests start each machine afresh).
void dell_forget_generation();

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_IPMI_H_
