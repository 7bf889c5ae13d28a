// The start of a Windows program on this platform. A Windows program begins
// at wmain with its arguments in UTF-16; here a process begins at main with
// UTF-8 arguments, so this main converts them and calls the program's wmain.

#include <string>
#include <vector>

#include "sim/machine/utf.h"

int wmain(int argc, wchar_t** argv);

int main(int argc, char** argv) {
  std::vector<std::wstring> wide;
  wide.reserve(argc);
  for (int i = 0; i < argc; ++i) wide.push_back(sim::Utf8ToWide(argv[i]));
  std::vector<wchar_t*> pointers;
  for (std::wstring& arg : wide) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return wmain(argc, pointers.data());
}
