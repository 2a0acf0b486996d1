// The one log call of the XDR filters, for the binary that is not linked
// with the shared library: the lines go to standard output.

#include <cstdarg>
#include <cstdio>

int log_show(int module, int id, const char* format, ...) {
  std::printf("%d %d ", module, id);
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::printf("\n");
  return 1;
}
