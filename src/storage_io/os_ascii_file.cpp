/*
 * Splits and writes text lines on top of OsFile's reads, writes and seeks. Reading takes as many
 * bytes as the buffer holds, looks for the line end there and seeks back over what belongs to the
 * next line. Writing expands line feeds in memory first and hands the result over in one call.
 */
#include "storage_io/os_ascii_file.h"

#include <cstring>
#include <stdexcept>

#include <boost/numeric/conversion/cast.hpp>

#include "foundation/error.h"
#include "foundation/log_call.h"

namespace {

constexpr int kModule = 1;
constexpr DWORD kTracePiece = 128;

// Shows a line that did not fit, in pieces of kTracePiece bytes.
void traceLongLine(const char* buffer, DWORD size) {
  if (!logCheckTraceLevel(16385)) return;
  log_show(kModule, 4097, "The following line is too long for the provided buffer (printed as %u char lines):",
           static_cast<unsigned>(kTracePiece));
  for (DWORD start = 0; start < size; start += kTracePiece) {
    // The last piece may be shorter: 300 bytes are shown as 128, 128 and 44.
    const DWORD length = size - start < kTracePiece ? size - start : kTracePiece;
    log_show(nullptr, kModule, 16385, "\t" + std::string(buffer + start, length));
  }
}

}  // namespace

char* OsAsciiFile::readLine(char* buffer, DWORD size) {
  // The zeros after a short read terminate the text and also stop the search below at the end of
  // the data.
  std::memset(buffer, 0, size);
  const DWORD n = read(buffer, size);
  if (n == 0) return nullptr;
  const void* zero = std::memchr(buffer, 0, size);
  const DWORD searched = zero ? static_cast<DWORD>(static_cast<const char*>(zero) - buffer) : size;
  const void* found = std::memchr(buffer, '\n', searched);
  if (found) {
    const DWORD i = static_cast<DWORD>(static_cast<const char*>(found) - buffer);
    // For "ab\r\ncd", i is 3: the CR at 2 becomes the LF and the LF at 3 the terminator.
    if (i > 0 && buffer[i - 1] == '\r') {
      buffer[i - 1] = '\n';
      buffer[i] = '\0';
    } else if (i + 1 < size) {
      buffer[i + 1] = '\0';
    } else {
      buffer[i] = '\0';
    }
    // Back to the byte after the LF: with n = 6 and i = 3 read from the start, 6 + 3 + 1 - 6 gives
    // 4.
    if (n > i + 1) seek(tell64() + static_cast<std::int64_t>(i) + 1 - static_cast<std::int64_t>(n), FILE_BEGIN);
    return buffer;
  }
  const std::int64_t position = tell64();
  const std::int64_t fileSize = getSize().QuadPart;
  if (position == fileSize) {
    // No room is left for a terminator, so the last byte is lost: "xyz" in 3 bytes gives "xy".
    if (n == size) buffer[size - 1] = '\0';
    return buffer;
  }
  traceLongLine(buffer, size);
  throw std::runtime_error(VaultUtilities::formatMessage(
      "%s:   input line is longer than the provided buffer (buffer size = %u),  current file position = %lld,  "
      "total file size = %lld",
      getName().c_str(), static_cast<unsigned>(size), static_cast<long long>(position),
      static_cast<long long>(fileSize)));
}

int OsAsciiFile::writeLine(const char* text) { return writeLine(text, std::strlen(text)); }

int OsAsciiFile::writeLine(const char* text, std::size_t length) {
  const char* newline = static_cast<const char*>(std::memchr(text, '\n', length));
  if (!newline) {
    // The cast throws for a length that does not fit instead of cutting it.
    writeAll(text, boost::numeric_cast<unsigned int>(length));
    return 1;
  }
  // Each "\n" goes out as "\r\n" in one write, so that a line of a file
  // that processes share stays whole; a log line fits the stack.
  char small[512];
  std::string large;
  char* out = small;
  // The worst case is a text of line feeds alone, which doubles. 256 characters still fit the
  // stack buffer, 257 do not.
  if (length * 2 > sizeof small) {
    large.resize(length * 2);
    out = &large[0];
  }
  std::size_t n = 0;
  const char* from = text;
  const char* const end = text + length;
  while (newline) {
    std::memcpy(out + n, from, static_cast<std::size_t>(newline - from));
    n += static_cast<std::size_t>(newline - from);
    // A CR already in front of the LF is not recognised, so "c\r\n" goes out as "c\r\r\n".
    out[n++] = '\r';
    out[n++] = '\n';
    from = newline + 1;
    newline = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
  }
  std::memcpy(out + n, from, static_cast<std::size_t>(end - from));
  n += static_cast<std::size_t>(end - from);
  writeAll(out, boost::numeric_cast<unsigned int>(n));
  return 1;
}

int OsAsciiFile::getCharacter() {
  char bytes[2] = {0, 0};
  const DWORD n = read(bytes, 2);
  if (n == 0) return -1;
  if (n == 2 && bytes[0] == '\r' && bytes[1] == '\n') return '\n';
  // The second byte was only looked at, so it is given back for the next call.
  if (n == 2) seek(static_cast<std::int64_t>(-1), FILE_CURRENT);
  return static_cast<signed char>(bytes[0]);
}
