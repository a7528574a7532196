/*
 * Writes a line piece by piece to a stdio stream, building no joined string.
 */
#include "cli/print.h"

namespace leveldb::cli {

void WriteLine(std::FILE* to, std::initializer_list<Operand> operands) {
  bool first = true;
  for (const Operand& op : operands) {
    if (!first) std::fputc(' ', to);
    first = false;
    std::string_view text = op.Text();
    // A view need not end in a null, so its size is passed.
    std::fwrite(text.data(), 1, text.size(), to);
  }
  std::fputc('\n', to);
}

}  // namespace leveldb::cli
