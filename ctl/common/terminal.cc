#include "ctl/common/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace tolvactl {

struct RawTerminal::Saved {
  termios settings;
};

namespace {

// Reads up to the line end; the line end itself is dropped, with a carriage return before it.
bool ReadRawLine(std::string* line, bool* got_any) {
  line->clear();
  *got_any = false;
  char c = 0;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) return false;
    if (n == 0) return *got_any;
    *got_any = true;
    if (c == '\n') break;
    line->push_back(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace

bool StdinIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

bool ReadInputLine(std::string* line) {
  bool got_any = false;
  return ReadRawLine(line, &got_any) && got_any;
}

Status ReadSecretLine(const std::string& prompt, std::string* line) {
  termios before{};
  bool terminal = ::tcgetattr(STDIN_FILENO, &before) == 0;
  if (terminal) {
    termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return Status::Plain("terminal");
  }
  // The prompt comes once echo is off: switching it off drops what was typed before, so a key
  // typed in answer to an earlier prompt would be lost (and shown).
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  bool got_any = false;
  bool read = ReadRawLine(line, &got_any);
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
  if (!read || !got_any) {
    line->clear();
    return Status::Plain("no input");
  }
  return Status();
}

RawTerminal::RawTerminal() {
  termios before{};
  if (::tcgetattr(STDIN_FILENO, &before) != 0) return;
  saved_ = std::make_unique<Saved>(Saved{before});
  termios raw = before;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ok_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
}

RawTerminal::~RawTerminal() {
  if (saved_ != nullptr) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->settings);
}

}  // namespace tolvactl
