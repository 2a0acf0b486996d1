// A message library for the error-text tests: texts for two codes.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) const char* vault_message_text(std::uint32_t code) {
  switch (code) {
    case 2:
      return "Probe text for two.\r\nSecond line.\r\n";
    case 70000:
      return "Probe-only code.";
    default:
      return nullptr;
  }
}
