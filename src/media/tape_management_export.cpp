/*
 * Writes volume records as fixed-width lines and converts barcodes between their forms, working on
 * the caller's buffers and keeping no state between calls. The record writer checks the parts of
 * the file name before it translates the name, then cuts the fields, formats the line and writes
 * it. For barcodes, vtms_str2bc splits a text into parts, and the other converters build their
 * text from such parts.
 */
#include "media/tape_management_export.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "foundation/logical_names.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "storage_io/os_ascii_file.h"

namespace {

constexpr int kTmsModule = 5;
constexpr int kOpenError = 4145;
constexpr int kInformation = 4099;
// Must agree with the format string in vtms_WriteTMSFile: the widths add up to 89 and the blanks
// between the fields to 10, which gives the 99 of kLineLength.
constexpr int kWidths[8] = {5, 2, 9, 44, 3, 8, 8, 10};
constexpr std::size_t kLineLength = 99;

// A file name part that stays inside the export directory.
bool isPlainNamePart(const std::string& part) {
  if (part.find("..") != std::string::npos) return false;
  for (unsigned char c : part) {
    // The control character test comes first and also catches NUL, which strchr would otherwise
    // find at the end of its list.
    if (c < 0x20 || std::strchr("\\/:*?\"<>|", c)) return false;
  }
  return true;
}

// Copies at most `limit` characters and the NUL.
void store(char* destination, const std::string& text, std::size_t limit) {
  // The destination needs `limit` + 1 bytes, as the NUL comes on top.
  const std::size_t length = std::min(text.size(), limit);
  std::memcpy(destination, text.data(), length);
  destination[length] = '\0';
}

// Stops at `limit` even without a NUL, so a field filled to its full width is read correctly.
std::string part(const char* text, std::size_t limit) { return std::string(text, strnlen(text, limit)); }

bool isClass(char c) { return c == '9' || c == 'A' || c == 'X'; }

}  // namespace

int vtms_WriteTMSFile(const char* prefix, TmsData* data) {
  const std::string namePrefix = prefix ? prefix : "";
  const std::string first = part(data->fields[0], 5);
  const std::string name = "QO_VTMS:" + namePrefix + first + ".FIL";
  // Refused before the name is translated, so no file is opened and the caller's record stays
  // uncut.
  if (!isPlainNamePart(namePrefix) || !isPlainNamePart(first)) {
    log_show(kTmsModule, kOpenError, "%s", name.c_str());
    return 0;
  }
  try {
    std::string translated;
    sys_trans(translated, name);
    // OPEN_ALWAYS creates a missing file and keeps the contents of an existing one; the line goes
    // over its start.
    OsAsciiFile file(translated, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, false);
    // The format's widths only pad, so longer fields have to be cut first: 50 characters in the
    // fourth field become 44.
    for (int i = 0; i < 8; ++i) data->fields[i][kWidths[i]] = '\0';
    char line[128];
    const int length = std::snprintf(line, sizeof line, "%5s %2s %-9s %-44s %-3s  %-8s  %-8s  %-10s", data->fields[0],
                                     data->fields[1], data->fields[2], data->fields[3], data->fields[4],
                                     data->fields[5], data->fields[6], data->fields[7]);
    if (length != static_cast<int>(kLineLength)) {
      log_show(kTmsModule, kOpenError, "%s", name.c_str());
      return 0;
    }
    file.writeLine((std::string(line) + "\n").c_str());
    return 1;
  } catch (const std::exception& error) {
    log_show(kTmsModule, kInformation, "error writing TMS File: %s", error.what());
  } catch (...) {
    log_show(kTmsModule, kInformation, "error writing TMS File: %s", "unknown error");
  }
  return 0;
}

// `text` must not be null, and at most 63 of its characters are read. Parts after the third are
// ignored.
int vtms_str2bc(_MMSBarCodeInfo* out, const char* text) {
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = text; *p && p - text < 63; ++p) {
    if (*p == '-') {
      parts.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  parts.push_back(current);
  if (parts.size() < 3) return 0;
  if (parts[0].size() < 4 || parts[0].size() > 5) return 0;
  // Stored as soon as it passes, so a text refused further on leaves its earlier parts in `out`.
  store(out->prefix, parts[0], 5);
  if (parts[1].size() != 2) return 0;
  store(out->code, parts[1], 2);
  if (parts[2].size() < 2 || parts[2].size() > 9) return 0;
  store(out->number, parts[2], 9);
  const bool on = (parts[1][0] == 'O' || parts[1][0] == 'o') && (parts[1][1] == 'N' || parts[1][1] == 'n');
  return on ? 0 : 1;
}

// `out` needs up to 19 bytes: 16 for the parts, two dashes and the NUL. Empty parts are skipped
// together with their dash.
int vtms_bc2str(char* out, const _MMSBarCodeInfo* parts) {
  std::string text;
  for (const std::string& piece : {part(parts->prefix, 5), part(parts->code, 2), part(parts->number, 9)}) {
    if (piece.empty()) continue;
    if (!text.empty()) text += '-';
    text += piece;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return text.empty() ? 0 : 1;
}

int _Cvt2Bar(char* out, const _MMSBarCodeInfo* parts, const char*) {
  *out = '\0';
  try {
    // Read as the layout of the barcode; the machine form does not use it.
    std::string format;
    if (sys_getconfigstr("ArchiveBarcodeFormat", format, "XXXXX[-]XX[-]999999") != 1) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  const std::string text = part(parts->prefix, 5) + part(parts->code, 2) + part(parts->number, 9);
  std::memcpy(out, text.c_str(), text.size() + 1);
  return text.empty() ? 0 : 1;
}

int _Cvt2Eye(char* out, _MMSBarCodeInfo* parts, const char* pattern) {
  *out = '\0';
  // Groups alternate class, literal, class, literal, class.
  std::string groups[5];
  // "XXXXX[-]XX[-]999999" splits into "XXXXX", "[-]", "XX", "[-]" and "999999". A pattern that
  // starts with a literal leaves group 0 empty, so only an empty prefix fits it.
  int group = 0;
  for (const char* p = pattern; *p; ++p) {
    const bool wanted = group % 2 == 0;
    if (isClass(*p) != wanted) {
      if (++group >= 5) return 0;
    }
    groups[group] += *p;
  }
  struct Slot {
    char* text;
    std::size_t capacity;
  };
  const Slot slots[3] = {{parts->prefix, 5}, {parts->code, 2}, {parts->number, 9}};
  std::string padded[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t width = groups[2 * i].size();
    const std::string value = part(slots[i].text, slots[i].capacity);
    // Parts handled before a failing one have already been padded in the caller's record: "345" in
    // a group of 6 becomes "000345" there.
    if (value.size() > width || width > slots[i].capacity) return 0;
    padded[i] = std::string(width - value.size(), '0') + value;
    store(slots[i].text, padded[i], slots[i].capacity);
  }
  // The text is as long as the pattern, so `out` needs that length and a NUL.
  const std::string text = padded[0] + groups[1] + padded[1] + groups[3] + padded[2];
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}
