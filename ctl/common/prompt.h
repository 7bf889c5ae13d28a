// Asking the user: pick one option of a list, pick several of a paged list, confirm yes or no
// (with a default), or type a text.
//
// On a terminal the prompts take keys one by one (arrows move, space toggles a multiple
// choice, enter answers, Ctrl-C interrupts). When standard input is no terminal (a script, a
// pipe) each prompt reads one line: the option's number counted from 1 for a single choice,
// numbers separated by blanks or commas (or nothing) for a multiple choice, y/yes/n/no (or
// nothing for the default) for a confirmation, the text itself for an input; the end of the
// input interrupts the prompt.
#ifndef TOLVA_CTL_COMMON_PROMPT_H_
#define TOLVA_CTL_COMMON_PROMPT_H_

#include <memory>
#include <string>
#include <vector>

#include "ctl/common/status.h"

namespace tolvactl {

inline constexpr char kNoOptionsMessage[] = "please provide options to select from";
inline constexpr char kInterruptMessage[] = "interrupt";

class Prompter {
 public:
  virtual ~Prompter() = default;

  // The position of the chosen option.
  virtual Status Select(const std::string& message, const std::vector<std::string>& options,
                        size_t* chosen) = 0;
  // The positions of the chosen options, in option order; none is an answer.
  virtual Status MultiSelect(const std::string& message, const std::vector<std::string>& options,
                             size_t page_size, std::vector<size_t>* chosen) = 0;
  virtual Status Confirm(const std::string& message, bool default_answer, bool* answer) = 0;
  virtual Status Input(const std::string& message, std::string* answer) = 0;
};

// The prompter of standard input: key by key on a terminal, line by line otherwise.
std::unique_ptr<Prompter> NewStdinPrompter();

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_PROMPT_H_
