/*
 * Maps service names, argument vectors and plain texts to the names and values systemd reads, and
 * edits unit files without disturbing lines it was not asked to change. Writers and readers come
 * in pairs that undo each other, so a change to one side's escaping needs the same change on the
 * other. UnitFile::parse stores a list of lines, each with its raw text beside the section, key
 * and value read from it. Lookups use the parsed fields while text() writes only the raw ones, so
 * set has to keep both in step.
 */
#include "platform/unit_file.h"

#include <cctype>
#include <cstdio>

#include "platform/last_error.h"

namespace platform {

namespace {

constexpr std::size_t kUnitNameMax = 255;  // systemd's UNIT_NAME_MAX less the closing zero
const char kServiceSuffix[] = ".service";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A '-' is missing here, so service_unit_name writes it as \x2d: systemd reads a bare one as '/'.
bool plain_unit_char(unsigned char c) { return std::isalnum(c) || c == ':' || c == '_' || c == '.'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// One character cannot be both '[' and ']', so a match has at least two and parse may cut size() -
// 2 characters out; "[]" gives an empty section name.
bool is_header(const std::string& raw) {
  const std::string content = trimmed(raw);
  return !content.empty() && content.front() == '[' && content.back() == ']';
}

}  // namespace

// Works byte by byte and writes unit only at the end, so a refused name leaves the caller's string
// as it was.
bool service_unit_name(const std::string& service, std::string& unit) {
  std::string escaped;
  for (std::size_t i = 0; i < service.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(service[i]);
    if (c == '/' || c == '\\' || is_control(c)) return SetLastError(ERROR_INVALID_NAME), false;
    if (plain_unit_char(c) && !(i == 0 && c == '.')) {
      escaped += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      escaped += hex;
    }
  }
  escaped += kServiceSuffix;
  // The limit counts escapes and suffix: 62 '$' make 62 * 4 + 8 = 256 bytes and are refused, 61
  // make 252 and pass.
  if (service.empty() || escaped.size() > kUnitNameMax) return SetLastError(ERROR_INVALID_NAME), false;
  unit = escaped;
  return true;
}

bool service_of_unit_name(const std::string& unit, std::string& service) {
  const std::size_t suffix = sizeof kServiceSuffix - 1;
  if (unit.size() <= suffix || unit.compare(unit.size() - suffix, suffix, kServiceSuffix) != 0) return false;
  std::string name;
  const std::size_t length = unit.size() - suffix;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = unit[i];
    if (c == '\\') {
      // The digits must lie before the suffix: in "a\x4.service" length is 4 and the backslash is
      // at 1, so 1 + 3 >= 4 refuses it instead of taking the '.' as a digit.
      if (i + 3 >= length || unit[i + 1] != 'x') return false;
      const int high = hex_digit(unit[i + 2]), low = hex_digit(unit[i + 3]);
      if (high < 0 || low < 0) return false;
      name += static_cast<char>(high * 16 + low);
      i += 3;
    } else if (plain_unit_char(static_cast<unsigned char>(c))) {
      name += c;
    } else {
      return false;  // "-" stands for "/", which no service name holds
    }
  }
  std::string again;
  // Escaping the result again admits one spelling per name: "\x2D" decodes to '-', which is
  // written "\x2d", so the upper-case form is refused, as is an escaped letter that needs no
  // escape.
  if (!service_unit_name(name, again) || again != unit) return false;
  service = name;
  return true;
}

bool unit_value_allowed(const std::string& text) {
  for (char c : text) {
    if (is_control(static_cast<unsigned char>(c))) return false;
  }
  return text.empty() || text.back() != '\\';
}

std::string unit_text_value(const std::string& text) {
  std::string value;
  for (char c : text) {
    value += c;
    if (c == '%') value += '%';
  }
  return value;
}

// Pairs are taken from the left and a lone '%' stays: "%%%" gives "%%", and "%n" comes back as
// "%n".
std::string unit_text_of(const std::string& value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    text += value[i];
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
  }
  return text;
}

std::string exec_start_value(const std::vector<std::string>& argv) {
  std::string value;
  for (const std::string& word : argv) {
    if (!value.empty()) value += ' ';
    // The quote in front also keeps exec_start_arguments from dropping a leading '-' or '@' of the
    // first word as a prefix.
    value += '"';
    for (char c : word) {
      switch (c) {
        case '\\': value += "\\\\"; break;
        case '"': value += "\\\""; break;
        case '%': value += "%%"; break;
        case '$': value += "$$"; break;
        default: value += c;
      }
    }
    value += '"';
  }
  return value;
}

namespace {

// One C escape after a backslash at text[i]; advances i past it.
bool c_unescape(const std::string& text, std::size_t& i, std::string& out) {
  if (i + 1 >= text.size()) return false;
  const char c = text[i + 1];
  // Past the backslash and the letter, so the \x case finds its two digits at i and i + 1.
  i += 2;
  switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case 's': out += ' '; return true;
    case '\\': case '"': case '\'': out += c; return true;
    case 'x': {
      if (i + 1 >= text.size()) return false;
      const int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
      if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
      return true;
    }
    default: return false;
  }
}

}  // namespace

// On false, argv may hold the words read before the bad one, so callers must look at the result
// first.
bool exec_start_arguments(const std::string& value, std::vector<std::string>& argv) {
  argv.clear();
  // Specifiers first, over the whole value: only "%%" is ours.
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      text += value[i];
      continue;
    }
    if (i + 1 >= value.size() || value[i + 1] != '%') return false;
    text += '%';
    ++i;
  }
  // Prefix characters are skipped once, ahead of the first word, so a later "-c" keeps its dash.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  while (i < text.size() && std::string("-@:+!").find(text[i]) != std::string::npos) ++i;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    std::string word;
    char quote = 0;
    for (; i < text.size(); ) {
      const char c = text[i];
      if (quote == 0 && std::isspace(static_cast<unsigned char>(c))) break;
      // Tested before the quotes, so \" inside a quoted part adds a quote instead of closing it.
      if (c == '\\') {
        if (!c_unescape(text, i, word)) return false;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
        ++i;
      } else if (quote != 0 && c == quote) {
        quote = 0;
        ++i;
      } else {
        word += c;
        ++i;
      }
    }
    if (quote != 0) return false;
    std::string plain;  // "$$" is "$" at run time
    for (std::size_t j = 0; j < word.size(); ++j) {
      plain += word[j];
      if (word[j] == '$' && j + 1 < word.size() && word[j + 1] == '$') ++j;
    }
    argv.push_back(plain);
  }
  return !argv.empty();
}

UnitFile UnitFile::parse(const std::string& text) {
  UnitFile unit;
  std::string section;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    Line line;
    line.raw = text.substr(at, end - at);
    at = end + 1;
    std::string logical = line.raw;
    const std::string first = trimmed(logical);
    const bool comment = first.empty() || first[0] == '#' || first[0] == ';';
    // A value line ending in a backslash goes on in the next line (at the
    // end of the text it just ends, as if an empty line followed).
    while (!comment && !logical.empty() && logical.back() == '\\') {
      // The blank takes the backslash's place, which also ends the loop when the next line is
      // empty.
      logical.back() = ' ';
      if (at >= text.size()) break;
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string next = text.substr(at, end - at);
      // raw keeps the backslash and the newline, so text() gives the lines back as they were.
      line.raw += "\n" + next;
      logical += next;
      at = end + 1;
    }
    const std::string content = trimmed(logical);
    if (!comment && is_header(content)) {
      section = content.substr(1, content.size() - 2);
      line.header = true;
    } else if (!comment) {
      const std::size_t equals = content.find('=');
      // The first '=' splits, so "Environment=A=1" has the value "A=1"; a line starting with '='
      // has no key and is only kept.
      if (equals != std::string::npos && equals > 0) {
        line.key = trimmed(content.substr(0, equals));
        line.value = trimmed(content.substr(equals + 1));
      }
    }
    // Stored after the header check, so a header belongs to the section it opens; set counts on
    // that to find where the section starts.
    line.section = section;
    unit.lines_.push_back(line);
  }
  return unit;
}

std::string UnitFile::text() const {
  std::string text;
  for (const Line& line : lines_) text += line.raw + "\n";
  return text;
}

std::optional<std::string> UnitFile::get(const std::string& section, const std::string& key) const {
  std::optional<std::string> found;
  for (const Line& line : lines_) {
    // No early exit: a later assignment replaces an earlier one. An empty value is returned as an
    // empty string, not as none.
    if (!line.key.empty() && line.section == section && line.key == key) found = line.value;
  }
  return found;
}

std::vector<std::string> UnitFile::get_all(const std::string& section, const std::string& key) const {
  std::vector<std::string> values;
  for (const Line& line : lines_) {
    if (!line.key.empty() && line.section == section && line.key == key) values.push_back(line.value);
  }
  return values;
}

void UnitFile::set(const std::string& section, const std::string& key, const std::string& value) {
  // value goes into raw as given, so it must already be in unit file form and fit one line.
  Line fresh{key + "=" + value, section, key, value};
  bool placed = false;
  for (std::size_t i = 0; i < lines_.size();) {
    Line& line = lines_[i];
    if (!line.key.empty() && line.section == section && line.key == key) {
      if (!placed) {
        // Replaces raw as a whole, so the old value's continuation lines go with it.
        line = fresh;
        placed = true;
      } else {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }
  if (placed) return;
  // After the section's last assignment, or a new section at the end.
  std::size_t insert_at = lines_.size();
  bool seen = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].section != section) continue;
    seen = true;
    // Blank lines and comments at the section's end stay behind the new key, and if the section
    // appears twice its last part gets it.
    if (!lines_[i].key.empty() || lines_[i].header) insert_at = i + 1;
  }
  if (!seen) {
    if (!lines_.empty() && !trimmed(lines_.back().raw).empty()) lines_.push_back(Line{"", lines_.back().section, "", ""});
    lines_.push_back(Line{"[" + section + "]", section, "", "", true});
    insert_at = lines_.size();
  }
  // A last line ending in a backslash would take the new line as its
  // continuation: an empty line ends it first.
  if (insert_at > 0 && !lines_[insert_at - 1].raw.empty() && lines_[insert_at - 1].raw.back() == '\\') {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), Line{"", section, "", ""});
    ++insert_at;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), fresh);
}

void UnitFile::remove(const std::string& section, const std::string& key) {
  for (std::size_t i = 0; i < lines_.size();) {
    if (!lines_[i].key.empty() && lines_[i].section == section && lines_[i].key == key) {
      // The section's header stays even when its last key goes.
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace platform
