/*
 * Turns registry keys into REGEDIT4 text and back, and moves that text to and from files. Going
 * out, export_key walks an open key depth first while value_line picks the written form of each
 * value. Coming in, parse_text reads the whole text into Sections before anything changes, and
 * apply_section then carries them out in text order. An import resolves the root named in each
 * section; a load takes names relative to the first section and fills a fresh tree for
 * replace_key_tree to swap in. RegSaveKeyA and RegLoadKeyA join these halves to the file
 * functions.
 */
#include "platform/registry_file.h"

#include <fcntl.h>
#include <unistd.h>


#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/case_blind.h"
#include "platform/last_error.h"
#include "platform/path_map.h"

namespace platform {
namespace {

// Exports start with this header; parse_text takes either of the two, and only as an exact match
// of the whole line.
const char kHeader4[] = "REGEDIT4";
const char kHeader5[] = "Windows Registry Editor Version 5.00";

// One bracketed key line with the value lines below it. Sections keep their text order, which
// matters: "[-K]" followed by "[K]" first deletes the key and then creates it anew.
struct Section {
  std::string key;  // full name
  bool remove = false;
  struct Value {
    // Empty for the key's default value, which the text writes as @.
    std::string name;
    // When set, type and data keep their defaults and are not used.
    bool remove = false;
    DWORD type = REG_NONE;
    std::string data;
  };
  std::vector<Value> values;
};

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The first CR, LF or NUL must be the closing NUL itself. "ab\0" finds it at index 2, which is
// size - 1, and passes; "a\nb\0" stops at index 1 and goes out as hex. A REG_SZ without its NUL
// also fails, because parse_value adds a NUL to quoted text and the value would come back one byte
// longer.
bool plain_text(DWORD type, const std::string& data) {
  if (type != REG_SZ || data.empty() || data.back() != '\0') return false;
  return data.find_first_of(std::string("\r\n\0", 3)) == data.size() - 1;
}

std::string value_line(const std::string& name, DWORD type, const std::string& data) {
  std::string out = name.empty() ? "@=" : quoted(name) + "=";
  if (plain_text(type, data)) return out + quoted(data.substr(0, data.size() - 1));
  char buffer[32];
  // A REG_DWORD whose data is not four bytes long falls through to hex(4), which keeps its exact
  // length.
  if (type == REG_DWORD && data.size() == 4) {
    std::uint32_t v = 0;
    // The bytes are stored lowest first, so the loop starts at the top one: 2a 00 00 00 gives
    // "dword:0000002a".
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
    std::snprintf(buffer, sizeof(buffer), "dword:%08x", v);
    return out + buffer;
  }
  if (type == REG_BINARY) {
    out += "hex:";
  } else {
    std::snprintf(buffer, sizeof(buffer), "hex(%x):", type);
    out += buffer;
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Without the cast a negative char would be sign-extended, and ff would print as ffffffff.
    std::snprintf(buffer, sizeof(buffer), i ? ",%02x" : "%02x", static_cast<unsigned char>(data[i]));
    out += buffer;
  }
  return out;
}

// Appends to text and leaves the header to the caller. A key's own section precedes those of its
// subkeys; load_key_text depends on this when it takes the first section as the root of the rest.
// On an error, text keeps what was gathered so far.
LONG export_key(HKEY key, const std::string& name, std::string& text) {
  text += "\n[" + name + "]\n";
  DWORD values = 0, longest_name = 0, longest_data = 0, sub_keys = 0, longest_key = 0;
  LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &sub_keys, &longest_key, nullptr, &values,
                             &longest_name, &longest_data, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  for (DWORD i = 0;; ++i) {
    std::vector<char> value_name(longest_name + 2);
    std::string data(longest_data, '\0');
    // Goes in as the buffer's size and comes back as the name's length without the NUL, so it is
    // set again for each value.
    DWORD name_length = static_cast<DWORD>(value_name.size());
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    rc = RegEnumValueA(key, i, value_name.data(), &name_length, nullptr, &type,
                       reinterpret_cast<BYTE*>(&data[0]), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {  // changed meanwhile: measure again
      rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest_name,
                            &longest_data, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) return rc;
      // Cancels the loop's ++i so that the same value is read again with larger buffers. At i = 0
      // the unsigned counter wraps, and ++i brings it back to 0.
      --i;
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    // The buffer was sized for the longest value; cutting it to the returned size keeps padding
    // zeros out of the export.
    data.resize(size);
    text += value_line(std::string(value_name.data(), name_length), type, data) + "\n";
  }
  for (DWORD i = 0;; ++i) {
    char sub_name[260];
    DWORD length = sizeof(sub_name);
    rc = RegEnumKeyExA(key, i, sub_name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    HKEY sub;
    rc = RegOpenKeyExA(key, sub_name, 0, KEY_READ, &sub);
    if (rc == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (rc != ERROR_SUCCESS) return rc;
    rc = export_key(sub, name + "\\" + sub_name, text);
    // Closed before rc is checked, so an error deeper in the tree does not leak the handle.
    RegCloseKey(sub);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// Splits a full key name into its root and the path below it.
bool split_full_name(const std::string& full, HKEY& root, std::string& sub_key) {
  std::size_t slash = full.find('\\');
  // With no backslash, slash is npos and the whole name is taken as the root, leaving sub_key
  // empty. "HKLM\A\B" splits into "HKLM" and "A\B".
  root = registry_root(full.substr(0, slash));
  sub_key = slash == std::string::npos ? std::string() : full.substr(slash + 1);
  return root != nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a "..." text at text[pos] (pos at the opening quote).
bool parse_quoted(const std::string& line, std::size_t& pos, std::string& out) {
  // Characters are appended to out, which is not cleared first. On success pos ends just past the
  // closing quote, so the caller can check what follows.
  if (pos >= line.size() || line[pos] != '"') return false;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    // The character after a backslash is taken as it stands, so \" does not end the text.
    if (c == '\\' && pos + 1 < line.size()) c = line[++pos];
    out += c;
  }
  return false;
}

// Blanks and commas are skipped before each byte, and a byte needs two digits: "01, ff" gives 01
// ff, while "1,2" fails because the comma is no digit. Empty text gives no bytes and succeeds.
bool parse_hex_bytes(const std::string& text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
    if (i >= text.size()) break;
    int hi = hex_digit(text[i]);
    int lo = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The line must not be empty, as line[0] is read at once; parse_text skips blank lines before
// calling.
bool parse_value(const std::string& line, Section::Value& value) {
  std::size_t pos = 0;
  if (line[0] == '@') {
    pos = 1;
  } else if (!parse_quoted(line, pos, value.name)) {
    return false;
  }
  if (pos >= line.size() || line[pos] != '=') return false;
  std::string rest = line.substr(pos + 1);
  if (rest == "-") {
    value.remove = true;
    return true;
  }
  if (!rest.empty() && rest[0] == '"') {
    std::size_t p = 0;
    std::string text;
    // Anything after the closing quote, even a blank, makes the line invalid.
    if (!parse_quoted(rest, p, text) || p != rest.size()) return false;
    value.type = REG_SZ;
    value.data = text + std::string(1, '\0');
    return true;
  }
  // 14 is the 6 characters of "dword:" plus exactly 8 digits; any other length ends in the final
  // return false.
  if (rest.compare(0, 6, "dword:") == 0 && rest.size() == 14) {
    std::uint32_t v = 0;
    for (std::size_t i = 6; i < 14; ++i) {
      int d = hex_digit(rest[i]);
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    value.type = REG_DWORD;
    // Stores the lowest byte first, the reverse of value_line: 0000002a becomes 2a 00 00 00.
    for (int i = 0; i < 4; ++i) value.data += static_cast<char>((v >> (8 * i)) & 0xFF);
    return true;
  }
  if (rest.compare(0, 4, "hex:") == 0) {
    value.type = REG_BINARY;
    return parse_hex_bytes(rest.substr(4), value.data);
  }
  if (rest.compare(0, 4, "hex(") == 0) {
    std::size_t close = rest.find("):");
    // close == 4 means "hex():" with no type digits. For "hex(7):" close is 5 and the loop reads
    // the single digit 7.
    if (close == std::string::npos || close == 4) return false;
    DWORD type = 0;
    for (std::size_t i = 4; i < close; ++i) {
      int d = hex_digit(rest[i]);
      if (d < 0) return false;
      type = type * 16 + static_cast<DWORD>(d);
    }
    value.type = type;
    return parse_hex_bytes(rest.substr(close + 2), value.data);
  }
  return false;
}

// Works in two passes: first physical lines are joined into logical ones, then each is read as a
// key or a value. On ERROR_BADDB, sections may already hold entries, so callers must check the
// result before using them.
LONG parse_text(const std::string& text, std::vector<Section>& sections) {
  // Join continued lines, drop carriage returns.
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // One newline is supplied past the end, so that a last line without its own is closed like the
    // others.
    char c = i < text.size() ? text[i] : '\n';
    if (c == '\r') continue;
    if (c != '\n') {
      current += c;
      continue;
    }
    // A hex list goes on after a trailing backslash (texts end in a quote).
    if (!current.empty() && current.back() == '\\' && current[0] != '[') {
      // Dropping the backslash and the next line's indent joins "hex:01,02,\" and "  03,04" into
      // "hex:01,02,03,04".
      current.pop_back();
      while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
      continue;
    }
    lines.push_back(current);
    current.clear();
  }
  std::size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  if (first >= lines.size() || (lines[first] != kHeader4 && lines[first] != kHeader5)) return ERROR_BADDB;
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    std::size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos || line[lead] == ';') continue;
    line = line.substr(lead);
    if (line[0] == '[') {
      // Searching from the right lets a key name contain "]" itself.
      std::size_t close = line.rfind(']');
      if (close == std::string::npos) return ERROR_BADDB;
      Section section;
      section.key = line.substr(1, close - 1);
      if (!section.key.empty() && section.key[0] == '-') {
        section.remove = true;
        section.key.erase(0, 1);
      }
      sections.push_back(section);
      continue;
    }
    Section::Value value;
    // A value line before the first key line has no section to go to and fails the whole text.
    if (sections.empty() || !parse_value(line, value)) return ERROR_BADDB;
    sections.back().values.push_back(value);
  }
  return ERROR_SUCCESS;
}

// Deleting a key or value that is already absent counts as success. Otherwise the first failing
// value ends the loop, and the values set before it stay set in this key.
LONG apply_section(HKEY root, const std::string& sub_key, const Section& section) {
  if (section.remove) {
    LONG rc = RegDeleteTreeA(root, sub_key.c_str());
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
  }
  HKEY key;
  LONG rc = RegCreateKeyExA(root, sub_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  for (const Section::Value& v : section.values) {
    if (v.remove) {
      rc = RegDeleteValueA(key, v.name.c_str());
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    } else {
      rc = RegSetValueExA(key, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                          static_cast<DWORD>(v.data.size()));
    }
    if (rc != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  return rc;
}

// On failure the callers return GetLastError(), so nothing that could change it may come between.
bool posix_file(const std::string& name, std::string& path) {
  if (!name.empty() && name[0] == '/') {
    path = name;
    return true;
  }
  return to_posix_path(name, path);
}

}  // namespace

LONG export_registry_text(const std::string& key_name, std::string& text) {
  HKEY root;
  std::string sub_key;
  if (!split_full_name(key_name, root, sub_key)) return ERROR_BADKEY;
  HKEY key;
  LONG rc = RegOpenKeyExA(root, sub_key.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  text = kHeader4;
  text += "\n";
  // The section names come from the opened key, not from key_name, so an abbreviated root is
  // written out in full.
  rc = export_key(key, registry_key_path(key), text);
  RegCloseKey(key);
  return rc;
}

// A syntax error anywhere is found before the first section is applied, so it changes nothing. An
// error while applying stops there, with the earlier sections already in effect.
LONG import_registry_text(const std::string& text) {
  std::vector<Section> sections;
  LONG rc = parse_text(text, sections);
  for (const Section& section : sections) {
    if (rc != ERROR_SUCCESS) break;
    HKEY root;
    std::string sub_key;
    rc = split_full_name(section.key, root, sub_key) ? apply_section(root, sub_key, section) : ERROR_BADKEY;
  }
  return rc;
}

LONG load_key_text(HKEY key, const char* sub_key, const std::string& text) {
  if (!sub_key || !*sub_key) return ERROR_INVALID_PARAMETER;
  std::vector<Section> sections;
  LONG rc = parse_text(text, sections);
  if (rc != ERROR_SUCCESS) return rc;
  if (sections.empty()) return ERROR_BADDB;
  // Keys in the text sit below its first key; they move below key\sub_key.
  const std::string saved_root = sections[0].key;
  for (const Section& s : sections) {
    // The character after the prefix must be a backslash: with the root "HKLM\A", "HKLM\A\B" is
    // inside but "HKLM\AB" is not. The size test comes first because the others index by the
    // root's length.
    bool inside = s.key.size() >= saved_root.size() &&
                  equal_nocase(std::string_view(s.key).substr(0, saved_root.size()), saved_root) &&
                  (s.key.size() == saved_root.size() || s.key[saved_root.size()] == '\\');
    if (!inside || s.remove) return ERROR_BADDB;
  }
  // Built whole beside the key, then swapped in: a value the store refuses
  // fails the load with the old content in place, and readers never see a
  // key half loaded.
  return replace_key_tree(key, sub_key, [&](HKEY fresh) {
    for (const Section& s : sections) {
      // For the root "HKLM\A", "HKLM\A\B" leaves "\B" and then "B"; the root's own section leaves
      // an empty path, meaning fresh itself.
      std::string below = s.key.substr(saved_root.size());
      if (!below.empty()) below.erase(0, 1);  // the backslash
      const LONG applied = apply_section(fresh, below, s);
      if (applied != ERROR_SUCCESS) return applied;
    }
    // The lambda's return type is deduced, so both returns must have the type LONG.
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG read_text_file(const std::string& name, std::string& text) {
  std::string path;
  if (!posix_file(name, path)) return static_cast<LONG>(GetLastError());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return static_cast<LONG>(win_error_for_path(errno, path));
  char buffer[65536];
  ssize_t n;
  text.clear();
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // The loop ends on 0 at the end of the file or on -1 for an error, and n still tells which.
  return n < 0 ? ERROR_READ_FAULT : ERROR_SUCCESS;
}

LONG write_text_file(const std::string& name, const std::string& text, bool must_be_new) {
  std::string path;
  if (!posix_file(name, path)) return static_cast<LONG>(GetLastError());
  // O_EXCL makes the open fail if the file exists, so the check and the creation are one step.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (must_be_new ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0640);
  if (fd < 0) return static_cast<LONG>(win_error_for_path(errno, path, ErrnoContext::Object));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each turn goes on from done.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Success is reported only after fsync, once the data has been handed to the disk.
  bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  return ok ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

}  // namespace platform

// The text is complete in memory before the file is created, so a failing export leaves no file
// behind. An existing file is not overwritten.
LONG RegSaveKeyA(HKEY key, const char* file, SECURITY_ATTRIBUTES*) {
  if (!file) return ERROR_INVALID_PARAMETER;
  std::string name = platform::registry_key_path(key);
  if (name.empty()) return ERROR_INVALID_HANDLE;
  std::string text = std::string(platform::kHeader4) + "\n";
  LONG rc = platform::export_key(key, name, text);
  if (rc != ERROR_SUCCESS) return rc;
  return platform::write_text_file(file, text, true);
}

LONG RegLoadKeyA(HKEY key, const char* sub_key, const char* file) {
  if (!file || !sub_key || !*sub_key) return ERROR_INVALID_PARAMETER;
  std::string text;
  LONG rc = platform::read_text_file(file, text);
  if (rc != ERROR_SUCCESS) return rc;
  return platform::load_key_text(key, sub_key, text);
}
