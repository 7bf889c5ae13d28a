// The library's and the uninstaller's lines on standard output.

#ifndef TOLVA_SETUP_CONSOLE_PRINT_H_
#define TOLVA_SETUP_CONSOLE_PRINT_H_

// A wide-character formatted print to standard output, flushed at once so
// that the lines of the library and of its caller keep their order.
void PrintW(const wchar_t* format, ...);

#endif  // TOLVA_SETUP_CONSOLE_PRINT_H_
