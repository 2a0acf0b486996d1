/*
 * Keeps one log file open and passes reads, writes and positioning on to it. The open calls turn a
 * C-style mode or a position mode into access and creation flags, and replace the current file
 * only once the new one is open and positioned. The calls that use the open file reach it through
 * one check, which throws when no file is open.
 */
#include "logging/default_logger.h"

#include <cstring>
#include <stdexcept>

#include <boost/numeric/conversion/cast.hpp>

#include "platform/file_types.h"
#include "storage_io/os_ascii_file.h"
#include "storage_io/path_helpers.h"

namespace {

struct OpenMode {
  const char* mode;
  DWORD access;
  DWORD creation;
  bool cached;
  bool toEnd;
};

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
// Appending writes land at the end of the file as it is at each write, so
// lines of several processes sharing one log never overwrite each other.
constexpr DWORD kReadAppend = GENERIC_READ | FILE_APPEND_DATA;
// Matched by exact text. The "r" modes need an existing file, the "w" modes empty it, and the "a"
// modes create it when missing and keep its contents.
const OpenMode kModes[] = {
    {"r", GENERIC_READ, OPEN_EXISTING, true, false},  {"w", kReadWrite, CREATE_ALWAYS, false, false},
    {"a", kReadAppend, OPEN_ALWAYS, true, true},      {"r+", kReadWrite, OPEN_EXISTING, false, false},
    {"w+", kReadWrite, CREATE_ALWAYS, false, false}, {"a+", kReadAppend, OPEN_ALWAYS, true, true},
};

constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

}  // namespace

void DefaultLogger::open(const std::string& path, const char* mode) { open(path, mode, 0); }

// A null mode, or one not in the table, leaves the current file as it is.
void DefaultLogger::open(const std::string& path, const char* mode, std::uint32_t flagsAndAttributes) {
  if (!mode) return;
  for (const OpenMode& known : kModes) {
    if (std::strcmp(known.mode, mode) != 0) continue;
    boost::shared_ptr<OsAsciiFile> opened(new OsAsciiFile(path, known.access, kShare, known.creation,
                                                          FILE_ATTRIBUTE_NORMAL | flagsAndAttributes, known.cached));
    if (known.toEnd) opened->seek(0, FILE_END);
    // Assigned last: if opening or seeking throws, the earlier log stays in use.
    file = opened;
    return;
  }
}

// Existing contents are kept in either case. Position mode 1 starts at the beginning, so writes go
// over old text; other values append.
void DefaultLogger::openLog(const std::string& path, std::uint32_t flagsAndAttributes, int positionMode) {
  boost::shared_ptr<OsAsciiFile> opened(new OsAsciiFile(path, positionMode == 1 ? kReadWrite : kReadAppend, kShare,
                                                         OPEN_ALWAYS, flagsAndAttributes, true));
  if (positionMode != 1) opened->seek(0, FILE_END);
  file = opened;
}

void DefaultLogger::close() { file.reset(); }

OsAsciiFile& DefaultLogger::openFile() {
  if (!file) throw std::logic_error("The log file is not open");
  return *file;
}

std::int64_t DefaultLogger::tell() { return openFile().tell64(); }

// In a file opened for appending this moves only where reading goes on; writes still land at the
// end.
void DefaultLogger::seek(std::int64_t offset) { openFile().seek(offset, FILE_BEGIN); }

// Reads from the start and does not restore the earlier position.
std::string DefaultLogger::readAll() {
  OsAsciiFile& text = openFile();
  text.seek(0, FILE_BEGIN);
  std::string all;
  char line[256];
  while (text.readLine(line, sizeof line)) all += line;
  return all;
}

// Takes the new path first, the reverse of the C library's rename.
int DefaultLogger::rename(const std::string& newPath, const std::string& oldPath) {
  return sys_rename(newPath.c_str(), oldPath.c_str());
}

void DefaultLogger::write(const char* text, char) { openFile().writeLine(text ? text : ""); }

void DefaultLogger::writeString(const std::string& text, char) { openFile().writeLine(text.c_str()); }

void DefaultLogger::writeText(const char* text, std::size_t length) { openFile().writeLine(text, length); }

void DefaultLogger::writeAsIs(const char* text, std::size_t length) {
  // The cast throws for a length beyond unsigned int instead of cutting it: 4,294,967,301 would
  // otherwise become 5.
  openFile().writeAll(text, boost::numeric_cast<unsigned int>(length));
}

void DefaultLogger::flush() { openFile().flush(); }

// Further loggers are not kept: text goes to this one file only.
void DefaultLogger::addLogger(boost::shared_ptr<Loggers::ILog>) {}
