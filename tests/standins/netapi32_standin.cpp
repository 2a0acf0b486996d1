// Stands in for the Windows messenger: NetMessageBufferSend appends each
// alert to $VAULT_ROOT/netapi32-alerts.txt as "recipient", a TAB, the byte
// length, a TAB and the text (UTF-16 narrowed to ASCII, '?' beyond), then
// a line feed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string narrow(const char16_t* text, std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units && text[i]; ++i) out += text[i] < 128 ? static_cast<char>(text[i]) : '?';
  return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint32_t NetMessageBufferSend(const char16_t* server,
                                                                                     const char16_t* name,
                                                                                     const char16_t* from,
                                                                                     const unsigned char* buffer,
                                                                                     std::uint32_t length) {
  if (server || from || !name || !buffer) return 87;  // ERROR_INVALID_PARAMETER
  const char* root = std::getenv("VAULT_ROOT");
  const std::string path = std::string(root ? root : ".") + "/netapi32-alerts.txt";
  FILE* out = std::fopen(path.c_str(), "a");
  if (!out) return 5;
  const std::string text = narrow(reinterpret_cast<const char16_t*>(buffer), length / 2);
  std::fprintf(out, "%s\t%u\t%s\n", narrow(name, 256).c_str(), length, text.c_str());
  std::fclose(out);
  return 0;
}
