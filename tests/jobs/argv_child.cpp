// A job that says what it was started with: argv_child OUT ARG... writes
// each ARG as it arrived, one line of lower-case hex each, to OUT (a POSIX
// path).
#include <fstream>
#include <string>

#include "tests/support/hex_text.h"

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::ofstream out(argv[1]);
  for (int i = 2; i < argc; ++i) out << vault_test::hex(argv[i]) << '\n';
  return out.good() ? 0 : 1;
}
