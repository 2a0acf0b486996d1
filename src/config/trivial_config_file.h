#pragma once
// TrivialConfigFile: a name=value settings file held in memory, sorted by
// name (byte order, case-sensitive). No comments, no sections, no blanks
// inside names or values; any run of non-printable bytes separates entries.
// A store writes one "name=value" line per entry, each ending in CR LF, and
// replaces the file whole (new file, flush, rename).

#include <map>
#include <string>

class TrivialConfigFile {
 public:
  TrivialConfigFile() = default;
  TrivialConfigFile(const TrivialConfigFile&) = default;
  TrivialConfigFile& operator=(const TrivialConfigFile&) = default;
  ~TrivialConfigFile() = default;

  // Reads the whole file and parses it. Raises std::runtime_error: "File
  // not found", "Error opening config file for read", "Error reading config
  // file", or the parse errors.
  void load(const char* path);
  // Adds the pairs of `content` (`length` bytes); pairs before an error
  // stay. A content of three bytes or fewer is ignored.
  void load(const char* content, unsigned int length);

  // The value, valid until the entry changes; null when the name is absent.
  const char* getValue(const char* name) const;
  // Raises std::runtime_error for a name holding "=", an empty name or
  // value, or one holding a blank or a non-printable byte.
  void setValue(const char* name, const char* value);
  void deleteValue(const char* name);

  // Raises "Could not save configuration to file: <path> - <cause>"; the
  // file is then as it was.
  void store(const char* path) const;
  // Not implemented: always raises.
  void store(char* buffer, unsigned int size, unsigned int* written) const;

 private:
  std::map<std::string, std::string> values_;
};
