// Fuzzes the time-pattern reader with outside text in a buffer that
// ends at its zero byte (nothing past it may be read), and checks that the
// written form reads back to the same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jobs/schedule_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  cronblk cron;
  pln_str2crn(&cron, text.get());
  char written[PLN_CRON_TEXT_SIZE];
  const int length = pln_crn2str(written, &cron);
  if (length == 0) return 0;
  if (static_cast<std::size_t>(length) != std::strlen(written)) std::abort();
  cronblk again;
  char rewritten[PLN_CRON_TEXT_SIZE];
  if (pln_str2crn(&again, written) != 1 || pln_crn2str(rewritten, &again) != length ||
      std::strcmp(written, rewritten) != 0) {
    std::fprintf(stderr, "'%s' reads back as another pattern\n", written);
    std::abort();
  }
  return 0;
}
