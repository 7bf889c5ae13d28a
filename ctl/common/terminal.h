// The tool's terminal: whether standard input is one, a line read with echo switched off (for
// secrets), and the raw key-by-key mode of the interactive prompts.
#ifndef TOLVA_CTL_COMMON_TERMINAL_H_
#define TOLVA_CTL_COMMON_TERMINAL_H_

#include <memory>
#include <string>

#include "ctl/common/status.h"

namespace tolvactl {

bool StdinIsTerminal();

// Writes `prompt` to standard output and reads one line of standard input without its line
// end. On a terminal the typed characters are not shown, and the line end the user typed is
// written to standard output afterwards. When standard input is no terminal the line is read as
// it comes. End of input before any character, or a read error, is an error.
Status ReadSecretLine(const std::string& prompt, std::string* line);

// One line of standard input without its line end ("\n" or "\r\n"); false at end of input
// before any character.
bool ReadInputLine(std::string* line);

// While it lives, the terminal on standard input delivers every key at once and shows nothing
// by itself; the settings before are restored when it ends (also when the process is stopped
// by an interrupt, because the prompts then end the process themselves).
class RawTerminal {
 public:
  RawTerminal();
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_TERMINAL_H_
