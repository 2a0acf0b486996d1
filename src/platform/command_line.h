#pragma once
// Windows command lines: one string that the started program splits into
// its arguments. Splitting follows the rules of the Windows C runtime and
// CommandLineToArgvW, so a program started here sees the arguments a
// Windows program would:
//  - arguments are separated by blanks and tabs;
//  - the first argument (the program) ends at the first blank outside
//    double quotes; quotes there only group, backslashes are plain;
//  - 2n backslashes before a double quote give n backslashes and the quote
//    opens or closes a quoted part; 2n+1 give n backslashes and a literal
//    quote; backslashes not before a quote are plain;
//  - inside a quoted part, "" gives a literal quote and the part goes on.

#include <string>
#include <vector>

namespace platform {

std::vector<std::string> split_command_line(const std::string& command_line);

// Quotes one argument so that split_command_line gives it back unchanged;
// plain text stays bare unless `always` asks for the quotes.
std::string quote_command_line_argument(const std::string& argument, bool always = false);

// The command line of an argument vector (the inverse of split_command_line).
std::string join_command_line(const std::vector<std::string>& arguments);

// A program's POSIX path as the Windows path it stands for: under
// $VAULT_ROOT/drives/<x> as X:\..., under $VAULT_ROOT/unc/<server>/<share>
// as \\server\share\..., elsewhere with its slashes turned to backslashes.
std::string windows_program_path(const std::string& posix_path);

// The process's arguments (/proc/self/cmdline) with the first one as a
// Windows path, joined by the rules above.
std::string process_command_line();

}  // namespace platform

// The command line of the process, read once; valid for the process's life.
char* GetCommandLineA();
