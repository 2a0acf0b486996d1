// vault-regedit: reads, sets, exports and imports values of the vault's
// registry store, in place of the registry editor.
//
//   vault-regedit query KEY [VALUE]
//   vault-regedit set KEY VALUE TYPE DATA...   TYPE: REG_SZ, REG_EXPAND_SZ, REG_DWORD,
//                                              REG_QWORD, REG_MULTI_SZ (one DATA per string),
//                                              REG_BINARY (hex bytes)
//   vault-regedit delete KEY [VALUE]            without VALUE: the key and its subtree
//   vault-regedit /e FILE KEY                   export (also: export FILE KEY)
//   vault-regedit /s FILE                       import (also: import FILE)
//
// KEY is a full name: HKEY_LOCAL_MACHINE\SOFTWARE\... (or HKLM\...). Use "@"
// or "" for a key's default value. Exit status 0 on success, else the
// Windows error number (1 when it does not fit).
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/registry_file.h"
#include "platform/registry_store.h"

namespace {

// Prints any failure to stderr and turns it into an exit status. The system keeps only eight bits
// of that status, so 256 would read as 0, a success; codes outside 1 to 255 therefore become 1.
// ERROR_ACCESS_DENIED (5) exits as 5, ERROR_NO_MORE_ITEMS (259) as 1.
int finish(LONG rc, const std::string& what) {
  if (rc == ERROR_SUCCESS) return 0;
  const char* text = platform::win_error_text(static_cast<DWORD>(rc));
  std::fprintf(stderr, "vault-regedit: %s: %s (%ld)\n", what.c_str(), text ? text : "error", static_cast<long>(rc));
  // Why the store refused: the link, the folder or the setting to change.
  const std::string why = rc == ERROR_ACCESS_DENIED ? platform::registry_refusal() : std::string();
  if (!why.empty()) std::fprintf(stderr, "vault-regedit: %s\n", why.c_str());
  return rc > 0 && rc < 256 ? static_cast<int>(rc) : 1;
}

// Also reached from set, for an unknown type name or a wrong number of DATA words, before any key
// is opened or created.
int usage() {
  std::fprintf(stderr,
               "usage: vault-regedit query KEY [VALUE] | set KEY VALUE TYPE DATA... | delete KEY [VALUE]\n"
               "       vault-regedit /e FILE KEY | /s FILE\n");
  return 64;
}

// Splits the name at its first backslash: HKLM\SOFTWARE\X gives root HKLM and subkey SOFTWARE\X. A
// bare HKLM leaves slash at npos, so substr takes it whole and the subkey is empty. Only set
// passes create, so query and delete do not make a missing key. On success the caller must close
// key.
LONG open_full(const std::string& full, bool create, HKEY& key) {
  std::size_t slash = full.find('\\');
  HKEY root = platform::registry_root(full.substr(0, slash));
  if (!root) return ERROR_BADKEY;
  std::string sub = slash == std::string::npos ? std::string() : full.substr(slash + 1);
  if (create) return RegCreateKeyExA(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return RegOpenKeyExA(root, sub.c_str(), 0, KEY_ALL_ACCESS, &key);
}

std::string value_name(const std::string& arg) { return arg == "@" ? std::string() : arg; }

struct TypeName {
  const char* name;
  DWORD type;
};
// Read both ways: type_name finds the name for a type, set the type for a name.
const TypeName kTypes[] = {{"REG_NONE", REG_NONE},         {"REG_SZ", REG_SZ},           {"REG_EXPAND_SZ", REG_EXPAND_SZ},
                           {"REG_BINARY", REG_BINARY},     {"REG_DWORD", REG_DWORD},     {"REG_MULTI_SZ", REG_MULTI_SZ},
                           {"REG_QWORD", REG_QWORD}};

const char* type_name(DWORD type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return "REG_UNKNOWN";
}

void print_value(const std::string& name, DWORD type, const std::string& data) {
  std::printf("    %s    %s    ", name.empty() ? "(Default)" : name.c_str(), type_name(type));
  // Prints text only when the first null is the last byte or there is none. Data of a, null, b,
  // null has its first null at 1, before the last byte at 3, so it is dumped as hex and nothing is
  // hidden. For empty data size() - 1 wraps to npos, so the test still holds and an empty text is
  // printed.
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && data.find('\0') >= data.size() - 1) {
    std::printf("%s", data.substr(0, data.find('\0')).c_str());
  } else if (type == REG_DWORD && data.size() == 4) {
    std::uint32_t v = 0;
    // The data is little-endian, so the loop starts at the highest byte: 78 56 34 12 prints as
    // 0x12345678. The cast keeps bytes of 0x80 and above from being sign-extended.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
    std::printf("0x%x", v);
  } else if (type == REG_MULTI_SZ) {
    for (std::size_t start = 0; start < data.size();) {
      std::size_t end = data.find('\0', start);
      if (end == std::string::npos) end = data.size();
      // An empty string ends the list: a, null, b, null, null prints as a\0b and stops at offset
      // 4.
      if (end == start) break;
      std::printf("%s%s", start ? "\\0" : "", data.substr(start, end - start).c_str());
      start = end + 1;
    }
  } else {
    for (unsigned char c : data) std::printf("%02X", c);
  }
  std::printf("\n");
}

int query(const std::vector<std::string>& args) {
  HKEY key;
  LONG rc = open_full(args[0], false, key);
  if (rc != ERROR_SUCCESS) return finish(rc, args[0]);
  for (DWORD i = 0;; ++i) {
    char name[16384];
    // Goes in as the buffer size and comes back as the name's length, so it is set anew for each
    // value.
    DWORD name_length = sizeof(name);
    DWORD type = 0;
    DWORD size = 0;
    rc = RegEnumValueA(key, i, name, &name_length, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return finish(rc, args[0]);
    std::string n(name, name_length);
    if (args.size() > 1 && strcasecmp(n.c_str(), value_name(args[1]).c_str()) != 0) continue;
    std::string data(size, '\0');
    rc = RegQueryValueExA(key, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
    if (rc != ERROR_SUCCESS) continue;  // changed meanwhile
    // The value may have shrunk since its size was read.
    data.resize(size);
    print_value(n, type, data);
  }
  // The loop ends with ERROR_NO_MORE_ITEMS whether or not the named value turned up; asking for it
  // directly makes a missing value an error.
  if (args.size() > 1) {
    DWORD type;
    rc = RegQueryValueExA(key, value_name(args[1]).c_str(), nullptr, &type, nullptr, nullptr);
  }
  RegCloseKey(key);
  return finish(rc == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : rc, args[0]);
}

int set(const std::vector<std::string>& args) {
  // Matches no entry of kTypes, so an unknown type name falls through to usage below.
  DWORD type = 0xFFFFFFFFu;
  for (const TypeName& t : kTypes) {
    if (strcasecmp(args[2].c_str(), t.name) == 0) type = t.type;
  }
  std::vector<std::string> items(args.begin() + 3, args.end());
  std::string data;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    if (items.size() != 1) return usage();
    data = items[0] + std::string(1, '\0');
  } else if (type == REG_MULTI_SZ) {
    for (const std::string& item : items) data += item + std::string(1, '\0');
    data += std::string(1, '\0');
  } else if (type == REG_DWORD || type == REG_QWORD) {
    if (items.size() != 1) return usage();
    unsigned long long v = std::strtoull(items[0].c_str(), nullptr, 0);
    // Stores the lowest byte first whatever the machine's byte order: 0x12345678 becomes 78 56 34
    // 12, as print_value expects.
    for (int i = 0; i < (type == REG_DWORD ? 4 : 8); ++i) data += static_cast<char>((v >> (8 * i)) & 0xFF);
  } else if (type == REG_BINARY || type == REG_NONE) {
    std::string hex;
    for (const std::string& item : items) hex += item;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      data += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
  } else {
    return usage();
  }
  HKEY key;
  LONG rc = open_full(args[0], true, key);
  if (rc != ERROR_SUCCESS) return finish(rc, args[0]);
  rc = RegSetValueExA(key, value_name(args[1]).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return finish(rc, args[0] + "\\" + args[1]);
}

int remove(const std::vector<std::string>& args) {
  if (args.size() == 1) {
    std::size_t slash = args[0].find('\\');
    HKEY root = platform::registry_root(args[0].substr(0, slash));
    // A root name alone has no subkey to delete, so it is refused.
    if (!root || slash == std::string::npos) return finish(ERROR_BADKEY, args[0]);
    return finish(RegDeleteTreeA(root, args[0].substr(slash + 1).c_str()), args[0]);
  }
  HKEY key;
  LONG rc = open_full(args[0], false, key);
  if (rc != ERROR_SUCCESS) return finish(rc, args[0]);
  rc = RegDeleteValueA(key, value_name(args[1]).c_str());
  RegCloseKey(key);
  return finish(rc, args[0] + "\\" + args[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if ((command == "/e" || command == "/E" || command == "export") && args.size() == 2) {
    std::string text;
    LONG rc = platform::export_registry_text(args[1], text);
    // Runs only after a successful export, so a key that cannot be read leaves an existing FILE as
    // it was.
    if (rc == ERROR_SUCCESS) rc = platform::write_text_file(args[0], text, false);
    return finish(rc, args[1]);
  }
  if ((command == "/s" || command == "/S" || command == "import") && args.size() == 1) {
    std::string text;
    LONG rc = platform::read_text_file(args[0], text);
    if (rc == ERROR_SUCCESS) rc = platform::import_registry_text(text);
    return finish(rc, args[0]);
  }
  if (command == "query" && (args.size() == 1 || args.size() == 2)) return query(args);
  if (command == "set" && args.size() >= 4) return set(args);
  if (command == "delete" && (args.size() == 1 || args.size() == 2)) return remove(args);
  return usage();
}
