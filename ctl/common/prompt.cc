/*
 * Puts questions on standard output and reads the answers from standard input. NewStdinPrompter
 * picks the implementation: LinePrompter takes a whole line per answer and asks again after an
 * invalid one, while TerminalPrompter holds the terminal in raw mode for the length of a call and
 * reacts to single keys through ReadKey. In both, an empty option list is refused before anything
 * is written, and the end of the input gives the same error as an interrupt. An output parameter
 * counts as an answer only when the Status is ok.
 */
#include "ctl/common/prompt.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "ctl/common/terminal.h"
#include "ctl/common/trim.h"

namespace tolvactl {

namespace {

// These keys arrive as plain bytes in raw mode: RawTerminal switches off ISIG and ICANON, so
// Ctrl-C sends no signal and Ctrl-D does not end the input.
constexpr char kCtrlC = 3;
constexpr char kCtrlD = 4;
constexpr char kBackspace = 127;

void Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from `done`; a failed write
    // drops the rest without an error.
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Has code 2 like the empty-list error, so only the message tells the two apart.
Status Interrupted() {
  return Status::Plain(kInterruptMessage);
}

// --- one line per prompt ---

class LinePrompter : public Prompter {
 public:
  Status Select(const std::string& message, const std::vector<std::string>& options,
                size_t* chosen) override {
    if (options.empty()) return Status::Plain(kNoOptionsMessage);
    ShowOptions(message, options);
    while (true) {
      std::string line;
      if (!ReadInputLine(&line)) return Interrupted();
      std::vector<size_t> numbers;
      // An empty line passes ReadNumbers with no numbers and "1 2" with two; the size test refuses
      // both.
      if (ReadNumbers(line, options.size(), &numbers) && numbers.size() == 1) {
        *chosen = numbers[0];
        return Status();
      }
      Write("Sorry, your reply was invalid: choose one option by its number\n> ");
    }
  }

  // The page size is ignored, as the whole list is printed at once.
  Status MultiSelect(const std::string& message, const std::vector<std::string>& options, size_t,
                     std::vector<size_t>* chosen) override {
    if (options.empty()) return Status::Plain(kNoOptionsMessage);
    ShowOptions(message, options);
    while (true) {
      std::string line;
      if (!ReadInputLine(&line)) return Interrupted();
      if (ReadNumbers(line, options.size(), chosen)) {
        // "3,1 3" arrives as 2, 0, 2 and leaves as 0, 2; unique drops only equal neighbours, so
        // the sort must come first.
        std::sort(chosen->begin(), chosen->end());
        chosen->erase(std::unique(chosen->begin(), chosen->end()), chosen->end());
        return Status();
      }
      Write("Sorry, your reply was invalid: choose options by their numbers\n> ");
    }
  }

  Status Confirm(const std::string& message, bool default_answer, bool* answer) override {
    Write(fmt::format("? {} ({}) ", message, default_answer ? "Y/n" : "y/N"));
    while (true) {
      std::string line;
      if (!ReadInputLine(&line)) return Interrupted();
      std::string word = Trim(line);
      std::transform(word.begin(), word.end(), word.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (word.empty()) {
        *answer = default_answer;
        return Status();
      }
      if (word == "y" || word == "yes" || word == "n" || word == "no") {
        *answer = word[0] == 'y';
        return Status();
      }
      Write("Sorry, your reply was invalid: answer y or n\n? ");
    }
  }

  Status Input(const std::string& message, std::string* answer) override {
    Write(fmt::format("? {} ", message));
    // The line is handed over untrimmed, and an empty one is an answer.
    if (!ReadInputLine(answer)) return Interrupted();
    return Status();
  }

 private:
  static void ShowOptions(const std::string& message, const std::vector<std::string>& options) {
    std::string text = "? " + message + "\n";
    for (size_t i = 0; i < options.size(); ++i) {
      text += fmt::format("  {}) {}\n", i + 1, options[i]);
    }
    Write(text + "> ");
  }

  // Numbers from 1 to `count` separated by blanks or commas, as positions from 0.
  static bool ReadNumbers(const std::string& line, size_t count, std::vector<size_t>* numbers) {
    numbers->clear();
    std::string word;
    // The extra step past the end, where `c` reads as a blank, closes a word that runs to the end
    // of the line.
    for (size_t i = 0; i <= line.size(); ++i) {
      char c = i < line.size() ? line[i] : ' ';
      if (c != ' ' && c != ',' && c != '\t') {
        word.push_back(c);
        continue;
      }
      if (word.empty()) continue;
      char* end = nullptr;
      unsigned long value = std::strtoul(word.c_str(), &end, 10);
      // strtoul stops at the first character it cannot use, so `end` exposes words like "2x". It
      // also accepts a minus sign and wraps the value, hence the test of word[0].
      if (*end != '\0' || value < 1 || value > count || word[0] == '-') return false;
      numbers->push_back(value - 1);
      word.clear();
    }
    return true;
  }
};

// --- key by key on a terminal ---

enum class Key { kUp, kDown, kLeft, kRight, kSpace, kEnter, kInterrupt, kBackspace, kText };

// `text` stays 0 for keys that type nothing, so callers can test it without looking at `key`.
struct KeyPress {
  Key key;
  char text = 0;
};

bool ReadKey(KeyPress* press) {
  char c = 0;
  if (::read(STDIN_FILENO, &c, 1) != 1) return false;
  if (c == kCtrlC || c == kCtrlD) {
    *press = {Key::kInterrupt};
  } else if (c == '\r' || c == '\n') {
    *press = {Key::kEnter};
  } else if (c == ' ') {
    *press = {Key::kSpace, ' '};
  } else if (c == kBackspace || c == '\b') {
    *press = {Key::kBackspace};
  } else if (c == '\033') {
    // Arrow keys send three bytes, such as ESC [ A for up, and the last one decides. Other endings
    // become text 0, which the prompts ignore.
    char sequence[2] = {};
    if (::read(STDIN_FILENO, &sequence[0], 1) != 1 || ::read(STDIN_FILENO, &sequence[1], 1) != 1)
      return false;
    switch (sequence[1]) {
      case 'A':
        *press = {Key::kUp};
        break;
      case 'B':
        *press = {Key::kDown};
        break;
      case 'C':
        *press = {Key::kRight};
        break;
      case 'D':
        *press = {Key::kLeft};
        break;
      default:
        *press = {Key::kText, 0};
    }
  } else {
    *press = {Key::kText, c};
  }
  return true;
}

class TerminalPrompter : public Prompter {
 public:
  Status Select(const std::string& message, const std::vector<std::string>& options,
                size_t* chosen) override {
    if (options.empty()) return Status::Plain(kNoOptionsMessage);
    // `chosen` doubles as the cursor, so it moves with the arrow keys and is set even after an
    // interrupt. A page as long as the list shows every option.
    return Choose(message, options, options.size(), false, chosen, nullptr);
  }

  Status MultiSelect(const std::string& message, const std::vector<std::string>& options,
                     size_t page_size, std::vector<size_t>* chosen) override {
    if (options.empty()) return Status::Plain(kNoOptionsMessage);
    size_t cursor = 0;
    // A page of 0 would leave the list without a visible line, hence at least 1.
    return Choose(message, options, std::max<size_t>(page_size, 1), true, &cursor, chosen);
  }

  Status Confirm(const std::string& message, bool default_answer, bool* answer) override {
    // Raw mode starts before the question is written: the switch discards unread input, so a key
    // typed in reply to the question is kept.
    RawTerminal raw;
    std::string question = fmt::format("? {} ({}) ", message, default_answer ? "Y/n" : "y/N");
    Write(question);
    KeyPress press{Key::kText};
    while (ReadKey(&press)) {
      if (press.key == Key::kInterrupt) return Finish(Interrupted());
      if (press.key == Key::kEnter) {
        *answer = default_answer;
      } else if (press.text == 'y' || press.text == 'Y' || press.text == 'n' || press.text == 'N') {
        *answer = press.text == 'y' || press.text == 'Y';
      } else {
        continue;
      }
      Write(std::string(*answer ? "Yes" : "No") + "\r\n");
      return Status();
    }
    return Finish(Interrupted());
  }

  Status Input(const std::string& message, std::string* answer) override {
    RawTerminal raw;
    Write(fmt::format("? {} ", message));
    answer->clear();
    KeyPress press{Key::kText};
    while (ReadKey(&press)) {
      switch (press.key) {
        case Key::kInterrupt:
          return Finish(Interrupted());
        case Key::kEnter:
          Write("\r\n");
          return Status();
        case Key::kBackspace:
          if (!answer->empty()) {
            answer->pop_back();
            // Steps back, blanks the character and steps back again, since raw mode echoes
            // nothing.
            Write("\b \b");
          }
          break;
        case Key::kText:
        case Key::kSpace:
          if (press.text != 0) {
            answer->push_back(press.text);
            Write(std::string(1, press.text));
          }
          break;
        default:
          break;
      }
    }
    return Finish(Interrupted());
  }

 private:
  static Status Finish(const Status& status) {
    Write("\r\n");
    return status;
  }

  // The list with the cursor at `*cursor` and, for a multiple choice, the marks in `chosen`;
  // `page` options are shown at a time around the cursor.
  static Status Choose(const std::string& message, const std::vector<std::string>& options,
                       size_t page, bool multiple, size_t* cursor, std::vector<size_t>* chosen) {
    RawTerminal raw;
    std::vector<bool> marked(options.size(), false);
    *cursor = 0;
    size_t shown = 0;  // lines of the last drawing below the question
    Write("? " + message + (multiple ? " [space to select, enter to answer]" : "") + "\r\n");
    while (true) {
      std::string frame;
      // Moves up over the last drawing so that the new frame overwrites it in place.
      if (shown > 0) frame += fmt::format("\033[{}A", shown);
      // Past the first page the cursor stays on the bottom line: with page 3 and cursor 4, options
      // 2 to 4 show. Every frame thus has the same number of lines and covers the one before.
      size_t first = *cursor >= page ? *cursor - page + 1 : 0;
      size_t last = std::min(options.size(), first + page);
      shown = 0;
      for (size_t i = first; i < last; ++i, ++shown) {
        frame += "\r\033[K";
        frame += i == *cursor ? "> " : "  ";
        if (multiple) frame += marked[i] ? "[x] " : "[ ] ";
        frame += options[i] + "\r\n";
      }
      Write(frame);
      KeyPress press{Key::kText};
      // Each frame ends at the start of the line below the list, so no Finish is needed here.
      if (!ReadKey(&press) || press.key == Key::kInterrupt) return Interrupted();
      switch (press.key) {
        case Key::kUp:
          *cursor = *cursor == 0 ? options.size() - 1 : *cursor - 1;
          break;
        case Key::kDown:
          *cursor = (*cursor + 1) % options.size();
          break;
        case Key::kSpace:
          if (multiple) marked[*cursor] = !marked[*cursor];
          break;
        case Key::kRight:
          if (multiple) std::fill(marked.begin(), marked.end(), true);
          break;
        case Key::kLeft:
          if (multiple) std::fill(marked.begin(), marked.end(), false);
          break;
        case Key::kEnter:
          // Null for a single choice, where `*cursor` is the result.
          if (chosen != nullptr) {
            chosen->clear();
            for (size_t i = 0; i < options.size(); ++i) {
              if (marked[i]) chosen->push_back(i);
            }
          }
          return Status();
        default:
          break;
      }
    }
  }
};

}  // namespace

std::unique_ptr<Prompter> NewStdinPrompter() {
  if (StdinIsTerminal()) return std::make_unique<TerminalPrompter>();
  return std::make_unique<LinePrompter>();
}

}  // namespace tolvactl
