#include "base/tabwriter.h"

#include <algorithm>

namespace base {
namespace {

// Characters (UTF-8 code points) in s: every byte that does not continue a sequence.
int CharCount(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

TabWriter::TabWriter(std::string* out, int minwidth, int tabwidth, int padding, char padchar)
    : sink_([out](std::string_view s) { out->append(s); }),
      minwidth_(minwidth),
      tabwidth_(tabwidth),
      padding_(padding),
      padchar_(padchar) {}

TabWriter::TabWriter(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar)
    : sink_([&out](std::string_view s) {
        out.write(s.data(), static_cast<std::streamsize>(s.size()));
      }),
      minwidth_(minwidth),
      tabwidth_(tabwidth),
      padding_(padding),
      padchar_(padchar) {}

void TabWriter::Emit(std::string_view s) { sink_(s); }

void TabWriter::AddText(std::string_view s) {
  buf_.append(s);
  cell_.size += static_cast<int>(s.size());
}

void TabWriter::UpdateWidth() {
  cell_.width += CharCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

size_t TabWriter::TerminateCell() {
  auto& line = lines_.back();
  line.push_back(cell_);
  cell_ = Cell{};
  return line.size();
}

void TabWriter::Write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch != '\t' && ch != '\v' && ch != '\n' && ch != '\f') continue;
    AddText(text.substr(n, i - n));
    UpdateWidth();
    n = i + 1;
    size_t ncells = TerminateCell();
    if (ch == '\n' || ch == '\f') {
      lines_.emplace_back();
      // A line with a single cell ends every column block above it, so what is buffered can
      // go out now; a form feed always flushes.
      if (ch == '\f' || ncells == 1) FlushBuffered();
    }
  }
  AddText(text.substr(n));
}

void TabWriter::Flush() { FlushBuffered(); }

void TabWriter::FlushBuffered() {
  if (cell_.size > 0) TerminateCell();
  Format(0, 0, lines_.size());
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  lines_.assign(1, {});
  widths_.clear();
}

size_t TabWriter::Format(size_t pos, size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t cur = line0; cur < line1; ++cur) {
    if (column + 1 >= lines_[cur].size()) continue;
    // This line has a cell in this column: print the lines before it, then find the block.
    pos = WriteLines(pos, line0, cur);
    line0 = cur;
    int width = minwidth_;
    for (; cur < line1; ++cur) {
      const auto& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + padding_);
    }
    widths_.push_back(width);
    pos = Format(pos, line0, cur);
    widths_.pop_back();
    line0 = cur;
  }
  return WriteLines(pos, line0, line1);
}

size_t TabWriter::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (c.size > 0) {
        Emit(std::string_view(buf_).substr(pos, static_cast<size_t>(c.size)));
        pos += static_cast<size_t>(c.size);
      }
      if (j < widths_.size()) WritePadding(c.width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no newline yet: write what is pending of it.
      Emit(std::string_view(buf_).substr(pos, static_cast<size_t>(cell_.size)));
      pos += static_cast<size_t>(cell_.size);
    } else {
      Emit("\n");
    }
  }
  return pos;
}

void TabWriter::WritePadding(int textw, int cellw) {
  if (padchar_ == '\t') {
    if (tabwidth_ == 0) return;
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    int n = cellw - textw;
    Emit(std::string(static_cast<size_t>((n + tabwidth_ - 1) / tabwidth_), '\t'));
    return;
  }
  if (cellw > textw) Emit(std::string(static_cast<size_t>(cellw - textw), padchar_));
}

}  // namespace base
