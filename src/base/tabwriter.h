// Elastic tabs: aligns the tab-terminated cells of consecutive lines into columns.
//
// A cell is text terminated by '\t'; the text after the last tab of a line is not part of a
// column. A column block is the run of adjacent lines that have a cell in that column; each
// block is as wide as its widest cell plus padding (at least minwidth). Text is buffered until
// Flush, or until a line with no tab ends a block.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class TabWriter {
 public:
  // Writes into *out (appending).
  TabWriter(std::string* out, int minwidth, int tabwidth, int padding, char padchar);
  TabWriter(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar);

  void Write(std::string_view text);
  // Writes out everything buffered; call it after the last Write.
  void Flush();

 private:
  struct Cell {
    int size = 0;   // bytes
    int width = 0;  // characters
  };
  void Emit(std::string_view s);
  void AddText(std::string_view s);
  void UpdateWidth();
  size_t TerminateCell();
  void FlushBuffered();
  size_t Format(size_t pos, size_t line0, size_t line1);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  void WritePadding(int textw, int cellw);

  std::function<void(std::string_view)> sink_;
  int minwidth_, tabwidth_, padding_;
  char padchar_;
  std::string buf_;
  size_t pos_ = 0;  // start of the text whose width is not yet counted
  Cell cell_;
  std::vector<std::vector<Cell>> lines_{1};
  std::vector<int> widths_;
};

}  // namespace base
