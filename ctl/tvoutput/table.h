// The box-drawn table of the list and describe commands.
#ifndef TOLVA_CTL_TVOUTPUT_TABLE_H_
#define TOLVA_CTL_TVOUTPUT_TABLE_H_

#include <cstddef>
#include <string>
#include <vector>

namespace tolvactl {

struct TableColumn {
  std::string heading;
  bool numeric = false;  // aligned right
};

using TableRow = std::vector<std::string>;

// The table as text: a border on all four sides drawn with "─" and every junction, corner and
// column separator "│"; headings in capitals (underscores as blanks) with the row count after
// the first one when there are more than three rows; cells wider than `limit` code points
// (0: no limit) wrap onto further lines of the same cell; a line between rows when `row_lines`.
std::string FormatTable(const std::vector<TableColumn>& columns, const std::vector<TableRow>& rows,
                        size_t limit, bool row_lines);

// Writes FormatTable to standard output.
void PrintTable(const std::vector<TableColumn>& columns, const std::vector<TableRow>& rows,
                size_t limit, bool row_lines);

// The number of code points of UTF-8 text.
size_t CodePoints(const std::string& text);

}  // namespace tolvactl

#endif  // TOLVA_CTL_TVOUTPUT_TABLE_H_
