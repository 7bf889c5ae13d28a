/*
 * Lays out rows as a text table with box-drawing borders. FormatTable prepares the headings, wraps
 * every cell, derives column widths from the wrapped pieces, and only then draws rules and rows,
 * since each of these steps needs the one before. All widths count UTF-8 code points rather than
 * bytes, so each code point is taken as one column. PrintTable sends the finished text to standard
 * output in one write.
 */
#include "ctl/tvoutput/table.h"

#include <algorithm>

#include "ctl/tvoutput/result.h"

namespace tolvactl {

namespace {

constexpr char kJunction[] = "│";
constexpr char kLine[] = "─";

bool IsContinuationByte(char c) {
  // In UTF-8 every byte after the first of a character has the form 10xxxxxx, so skipping these
  // counts characters.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Splits text into lines of at most `limit` code points, at blanks where it can; a word longer
// than the limit is cut.
std::vector<std::string> WrapCell(const std::string& text, size_t limit) {
  // A limit of 0 turns wrapping off. Text that fits is returned as it is, which gives even an
  // empty cell one line.
  if (limit == 0 || CodePoints(text) <= limit) return {text};
  std::vector<std::string> lines;
  std::string line;
  auto flush = [&] {
    lines.push_back(line);
    line.clear();
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t blank = text.find(' ', start);
    std::string word = text.substr(start, blank == std::string::npos ? blank : blank - start);
    // Going past the end after the last word ends the loop, while a start equal to the size still
    // allows one final empty word after a trailing blank.
    start = blank == std::string::npos ? text.size() + 1 : blank + 1;
    // The extra 1 is the joining blank. With a limit of 2, "dd" and "ee" would need 5, so "dd" is
    // flushed first.
    if (!line.empty() && CodePoints(line) + 1 + CodePoints(word) <= limit) {
      line += " " + word;
      continue;
    }
    if (!line.empty()) flush();
    // Cut a word that no line can hold.
    while (CodePoints(word) > limit) {
      size_t bytes = 0;
      for (size_t count = 0; bytes < word.size(); ++bytes) {
        // Stops at the first byte of the character after the limit, so no character is split. For
        // "aüb" and a limit of 2 it stops at byte 3 and cuts off "aü".
        if (!IsContinuationByte(word[bytes]) && count++ == limit) break;
      }
      line = word.substr(0, bytes);
      flush();
      word = word.substr(bytes);
    }
    line = word;
  }
  if (!line.empty()) flush();
  return lines;
}

std::string Heading(const std::string& heading) {
  std::string out = heading;
  for (char& c : out) {
    if (c == '_') c = ' ';
    // Only ASCII letters are raised; the bytes of other characters pass unchanged. "vd_id" becomes
    // "VD ID".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Rule(const std::vector<size_t>& widths) {
  std::string line = kJunction;
  for (size_t width : widths) {
    // The 2 covers the blank that RowLines puts on each side of a cell.
    for (size_t i = 0; i < width + 2; ++i) line += kLine;
    line += kJunction;
  }
  return line + "\n";
}

std::string Pad(const std::string& text, size_t width, bool right) {
  // Taking the minimum keeps the unsigned subtraction from wrapping when the text is wider than
  // the column.
  std::string blanks(width - std::min(width, CodePoints(text)), ' ');
  return right ? blanks + text : text + blanks;
}

// The lines of one row, each cell wrapped.
std::string RowLines(const std::vector<std::vector<std::string>>& cells,
                     const std::vector<size_t>& widths, const std::vector<TableColumn>& columns,
                     bool heading) {
  size_t height = 0;
  for (const auto& cell : cells) height = std::max(height, cell.size());
  std::string text;
  for (size_t line = 0; line < height; ++line) {
    text += kJunction;
    for (size_t c = 0; c < cells.size(); ++c) {
      // A cell with fewer lines than the tallest in its row is filled with blanks, which keeps the
      // borders straight.
      std::string piece = line < cells[c].size() ? cells[c][line] : "";
      // Headings are left-aligned even over numeric columns, whose values are right-aligned.
      text += " " + Pad(piece, widths[c], !heading && columns[c].numeric) + " " + kJunction;
    }
    text += "\n";
  }
  return text;
}

}  // namespace

size_t CodePoints(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += IsContinuationByte(c) ? 0 : 1;
  return count;
}

std::string FormatTable(const std::vector<TableColumn>& columns, const std::vector<TableRow>& rows,
                        size_t limit, bool row_lines) {
  std::vector<std::string> headings;
  for (const auto& column : columns) headings.push_back(Heading(column.heading));
  // The row count must join the heading before the widths are measured, or "VD ID (4)" would
  // overflow its column.
  if (rows.size() > 3 && !headings.empty()) {
    headings[0] += " (" + std::to_string(rows.size()) + ")";
  }
  std::vector<std::vector<std::vector<std::string>>> cells;
  for (const auto& row : rows) {
    std::vector<std::vector<std::string>> wrapped;
    for (size_t c = 0; c < columns.size(); ++c) {
      // A row with too few cells is filled with empty ones, and cells beyond the last column are
      // ignored.
      wrapped.push_back(WrapCell(c < row.size() ? row[c] : "", limit));
    }
    cells.push_back(std::move(wrapped));
  }
  std::vector<size_t> widths;
  for (size_t c = 0; c < columns.size(); ++c) {
    size_t width = CodePoints(headings[c]);
    for (const auto& row : cells) {
      for (const auto& piece : row[c]) width = std::max(width, CodePoints(piece));
    }
    widths.push_back(width);
  }
  std::vector<std::vector<std::string>> heading_cells;
  for (const auto& heading : headings) heading_cells.push_back({heading});
  std::string rule = Rule(widths);
  std::string text = rule + RowLines(heading_cells, widths, columns, true) + rule;
  for (size_t r = 0; r < cells.size(); ++r) {
    text += RowLines(cells[r], widths, columns, false);
    if (row_lines && r + 1 < cells.size()) text += rule;
  }
  return text + rule;
}

void PrintTable(const std::vector<TableColumn>& columns, const std::vector<TableRow>& rows,
                size_t limit, bool row_lines) {
  WriteStdout(FormatTable(columns, rows, limit, row_lines));
}

}  // namespace tolvactl
