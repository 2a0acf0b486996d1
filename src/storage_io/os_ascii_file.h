#pragma once
// OsAsciiFile: a text file of bytes (no code page) over OsFile. Lines are
// written with CR LF; read, a line ends with CR LF or a lone LF, and the
// last line may have no end at all.

#include <string>

#include "storage_io/os_file.h"

class OsAsciiFile : public OsFile {
 public:
  OsAsciiFile(const std::string& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
              DWORD flagsAndAttributes, bool useCache)
      : OsFile(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes, useCache) {}
  ~OsAsciiFile() override = default;

  // The next line in `buffer` (cleared first): a CR LF end comes back as
  // one LF, a lone LF stays, and an LF in the buffer's last byte becomes
  // the terminator. The file is left just after the line end. Null at the
  // end of the file. A zero byte ends the search for the line end. A line
  // that does not fit and does not end the file raises std::exception,
  // after logging the buffer in trace lines when tracing is on.
  char* readLine(char* buffer, DWORD size);
  // Writes the text with every LF as CR LF; adds no line end. Returns 1.
  int writeLine(const char* text);
  // The same for `length` characters, zero bytes included.
  int writeLine(const char* text, std::size_t length);
  // The next byte as a signed char (0xFF reads as -1, as the end of the
  // file does); CR LF is consumed as one LF.
  int getCharacter();
};
