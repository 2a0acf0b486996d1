/*
 * Converts between a Windows command line and an argument vector, and builds this process's own
 * command line in that form. Splitting treats the program name and the later arguments by
 * different rules, and joining mirrors that, so the two have to be changed together. For the
 * process itself, the zero-separated arguments from /proc are read, the first is turned into a
 * Windows path, and all are joined. GetCommandLineA does this once and hands out the same buffer
 * afterwards.
 */
#include "platform/command_line.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/environment.h"

namespace platform {
namespace {
// Only these two separate arguments; a line break is ordinary text.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<std::string> split_command_line(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && is_blank(text[i])) ++i;
  // Empty or blank text gives no arguments at all, not an empty program name.
  if (i == n) return out;

  // The program name: quotes group, nothing is escaped.
  std::string program;
  bool quoted = false;
  for (; i < n; ++i) {
    char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (is_blank(c) && !quoted) {
      break;
    } else {
      program += c;
    }
  }
  out.push_back(program);

  for (;;) {
    while (i < n && is_blank(text[i])) ++i;
    if (i >= n) break;
    std::string argument;
    quoted = false;
    while (i < n && (quoted || !is_blank(text[i]))) {
      // A run of backslashes is counted first, as its meaning depends on what follows. Three
      // before a quote give one backslash and a literal quote; two give one backslash and leave
      // the quote to open or close a part.
      if (text[i] == '\\') {
        std::size_t backslashes = 0;
        while (i < n && text[i] == '\\') {
          ++backslashes;
          ++i;
        }
        if (i < n && text[i] == '"') {
          argument.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            argument += '"';
            ++i;
          }
          // an even count leaves the quote to the code below
        } else {
          argument.append(backslashes, '\\');
        }
        // Back to the loop condition, because the run may have ended at a blank or at the end of
        // the text.
        continue;
      }
      if (text[i] == '"') {
        // Inside quotes, a doubled quote is one literal quote and the part stays open: "a""b c" is
        // the single argument a"b c.
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          argument += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      argument += text[i++];
    }
    // Reached for "" too, which gives an empty argument. An unterminated quote simply runs to the
    // end of the text.
    out.push_back(argument);
  }
  return out;
}

std::string quote_command_line_argument(const std::string& argument, bool always) {
  // An empty argument needs its quotes, or it would vanish between the blanks when split.
  if (!always && !argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubles the pending backslashes and adds one for the quote: two backslashes and a quote
      // are written as five backslashes and a quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Doubled so that the closing quote is not read as a literal one.
  out.append(backslashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string join_command_line(const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += ' ';
    if (i == 0) {
      // The program name cannot carry escapes; quotes only group.
      bool needs = arguments[0].empty() || arguments[0].find_first_of(" \t") != std::string::npos;
      out += needs ? "\"" + arguments[0] + "\"" : arguments[0];
    } else {
      out += quote_command_line_argument(arguments[i]);
    }
  }
  return out;
}

namespace {

// `path` with `prefix` and a slash (or nothing) after it: the rest.
bool below(const std::string& path, const std::string& prefix, std::string& rest) {
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  // The match must end at a folder boundary, so "/drivesx" does not count as below "/drives".
  if (path.size() > prefix.size() && path[prefix.size()] != '/') return false;
  rest = path.substr(prefix.size());
  return true;
}

std::string backslashed(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

}  // namespace

std::string windows_program_path(const std::string& posix_path) {
  const std::string root = vault_root();
  std::string rest;
  // At least a slash and one character. For "/c/bin/x", `end` is 2, the drive is "c" and the tail
  // "/bin/x", giving C:\bin\x. A folder name longer than one letter falls through to the plain
  // form.
  if (below(posix_path, root + "/drives", rest) && rest.size() >= 2) {
    const std::string::size_type end = rest.find('/', 1);
    const std::string drive = rest.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (drive.size() == 1) {
      const std::string tail = end == std::string::npos ? "" : rest.substr(end);
      return std::string(1, static_cast<char>(toupper(static_cast<unsigned char>(drive[0])))) + ":" +
             (tail.empty() ? "\\" : backslashed(tail));
    }
  }
  // The rest "/srv/share" already brings one leading backslash; the second is added here.
  if (below(posix_path, root + "/unc", rest) && rest.size() >= 2) return "\\" + backslashed(rest);
  return backslashed(posix_path);
}

std::string process_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\0', start);
    // Each argument ends with a zero; text without a last one still counts up to its end. Two
    // zeros in a row keep an empty argument.
    if (end == std::string::npos) end = text.size();
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (arguments.empty()) return std::string();
  arguments[0] = windows_program_path(arguments[0]);
  return join_command_line(arguments);
}

}  // namespace platform

char* GetCommandLineA() {
  static std::once_flag once;
  static std::string line;
  std::call_once(once, [] { line = platform::process_command_line(); });
  // The text is not reassigned after call_once, so the pointer stays valid; for an empty line it
  // points at the terminating zero.
  return &line[0];
}
