#pragma once
// systemd unit files of Windows services: the unit name of a service name,
// a reader that changes one key and keeps every other line as it stood
// (hand edits survive), and the quoting of ExecStart and text values.
//
// A service "MSSQL$VUVADE_DE" is the unit "MSSQL\x24VUVADE_DE.service", as
// systemd-escape names it. Texts become single value lines: "%" is doubled
// (systemd resolves specifiers in them), and CR, LF, NUL and other control
// characters, which would end or hide a line, are refused.

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The unit file name of a service; false with ERROR_INVALID_NAME for an
// empty name, one holding "/", "\" or a control character, or one whose
// escaped unit name passes 255 bytes.
bool service_unit_name(const std::string& service, std::string& unit);
// The service name of a unit file name; false for a name that is no
// ".service" unit made by service_unit_name.
bool service_of_unit_name(const std::string& unit, std::string& service);

// Whether `text` may stand as one value: no control characters, no
// backslash at its end (it would join the next line).
bool unit_value_allowed(const std::string& text);
// A text as a value where specifiers are resolved ("%" -> "%%"), and back.
std::string unit_text_value(const std::string& text);
std::string unit_text_of(const std::string& value);

// The ExecStart value of an argument vector: each word between double
// quotes with "\" and "\"" escaped, "%" as "%%" and "$" as "$$", so the
// program receives the words unchanged. Words must pass unit_value_allowed
// (control characters refused); argv[0] is an absolute path.
std::string exec_start_value(const std::vector<std::string>& argv);
// The words the program receives from an ExecStart value, read as systemd
// reads it: specifiers ("%%" only), then words split at blanks with single
// or double quotes and C escapes, then "$$" -> "$". A leading "-", "@", ":",
// "+" or "!" of the first word is dropped. False for a value systemd
// refuses (open quote, bad escape, unknown specifier) or an empty one.
bool exec_start_arguments(const std::string& value, std::vector<std::string>& argv);

class UnitFile {
 public:
  // Never fails: lines that are no assignment are kept as they stand.
  static UnitFile parse(const std::string& text);
  std::string text() const;

  // The last assignment of `key` in `section` (names as written; a value's
  // continuation lines joined by a blank), or none.
  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  // Every assignment of `key` in `section`, in order ("Requires=" may repeat).
  std::vector<std::string> get_all(const std::string& section, const std::string& key) const;
  // Makes `value` the one assignment of `key`: the first line keeps its
  // place, later ones go; a missing section is added at the end.
  void set(const std::string& section, const std::string& key, const std::string& value);
  void remove(const std::string& section, const std::string& key);

 private:
  struct Line {
    std::string raw;      // as read, continuation lines included
    std::string section;  // the section it stands in
    std::string key;      // empty: not an assignment
    std::string value;
    bool header = false;  // a section header, even one spread over lines
  };
  std::vector<Line> lines_;
};

}  // namespace platform
