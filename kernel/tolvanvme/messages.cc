/*
 * Sends error text to the kernel debugger; output from another processor can land between prefix
 * and text.
 */
#include "kernel/tolvanvme/messages.h"

#include <cstdarg>

namespace tolvanvme {

void Report(const char* format, ...) {
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "[TOLVA Error]");
  va_list args;
  va_start(args, format);
  vDbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, format, args);
  va_end(args);
}

}  // namespace tolvanvme
