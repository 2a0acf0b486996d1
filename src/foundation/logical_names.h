#pragma once
// Logical path names: "QO_CONF:\VaultDB.cfg" is the directory that QO_CONF
// stands for followed by "\VaultDB.cfg". The names are string values of the
// Logicals key (servers of version 5 and later) or entries of its multi-string
// "Executive" (older servers, chosen by the setting "ViRadoruVersion").
// Nothing is cached: every translation reads the store again.
//
// A name the store does not define is no error: the path comes back as it
// stands. A logical name must stand for a rooted directory (a drive, a
// share, "\\?\", or another logical path or "cloud:" path), else
// std::runtime_error is thrown; the accessor's own errors pass through
// unchanged. The rest after the name keeps its Windows meaning, ".." included
// ("QO_PROG:\..\Admin\" is the installer's own default): code that joins
// names taken from outside onto a path checks containment itself.

#include <string>

// Logical names the system's code refers to.
namespace LogicalNames {
constexpr char QO_CONF[] = "QO_CONF";  // configuration files
constexpr char QO_LOGS[] = "QO_LOGS";  // log files
constexpr char QO_PROG[] = "QO_PROG";  // the vault's own libraries and local settings files
constexpr char QO_VTMS[] = "QO_VTMS";  // tape-management export files
constexpr char QO_WORK[] = "QO_WORK";
constexpr char QO_RAID[] = "QO_RAID";
constexpr char QO_TAPE[] = "QO_TAPE";
}  // namespace LogicalNames

// Translates the logical name at the start of `input` once, with exactly one
// backslash between its directory and the rest ("QO_LOGS:" gives the
// directory and a backslash). The output's length, or 0 with the output a
// copy of the input when nothing was translated.
unsigned int sys_trans(std::string& output, const std::string& input);

// Translates `input` into `output` (a buffer of MAX_PATH characters) again
// and again while it begins with a defined logical name, joining directory
// and rest as they stand (a doubled backslash collapses to one). The length
// of the result. Throws "Can't translate path, it is too long: " with the
// input when the input or the result reaches MAX_PATH characters, and when
// the logical names nest more than sixteen deep (a cycle).
unsigned int sys_trans(char* output, const char* input);

// The std::string form narrowed to int (std::out_of_range when it does not fit).
int mis_trans(std::string& output, const std::string& input);

// Looks `name` up in the current form of the store. Writes the directory into
// `value` (a buffer of MAX_PATH characters) and returns its length; writes an
// empty text and returns 0 when the name is not defined, -1 when its
// directory does not fit the buffer. The int is not used.
int sys_getvar_v5(const char* name, char* value, int);

// Looks `name` up in the old form: field `index` (0 the first) of its entry of
// "Executive", into `value` (a buffer of MAX_PATH characters). Its length, 0
// when not found, -1 when the value cannot be read, is not a multi-string or
// the field does not fit.
int sys_getvar_v4(const char* name, char* value, int index);

// The current-form store as text: "NAME=directory\n" for each string value of
// the Logicals key but "Executive", in the registry's order. Failures are
// logged; the lines read so far are returned.
std::string readLogicals();
