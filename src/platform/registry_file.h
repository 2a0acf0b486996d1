#pragma once
// The text form of registry keys, as the registry editor writes it:
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Example]
//   @="default value"
//   "Text"="with \"quotes\" and \\ backslashes"
//   "Number"=dword:0000002a
//   "Data"=hex:01,02,ff
//   "Paths"=hex(7):61,00,62,00,00,00
//
// Texts are written as "..." when they end in one NUL and hold no other NUL
// and no line break; everything else as hex(type) of its stored bytes (the
// ANSI bytes, not UTF-16). Reading also takes the "Windows Registry Editor
// Version 5.00" header, lines continued with a backslash, comments, "[-key]"
// (delete a key) and "name"=- (delete a value).

#include <string>

#include "platform/registry.h"

namespace platform {

// The text of `key` (a full name "HKEY_LOCAL_MACHINE\...") and its subtree.
LONG export_registry_text(const std::string& key, std::string& text);

// Applies the text to the registry (what "regedit /s file" does).
LONG import_registry_text(const std::string& text);

// Replaces the content of `sub_key` under `key` with the keys of `text`
// (what RegLoadKeyA does with a file's text): for a caller that read the
// text itself, from a file it checked.
LONG load_key_text(HKEY key, const char* sub_key, const std::string& text);

// Reads or writes a whole file; the name is a Windows path, or a POSIX path
// when it starts with '/'.
LONG read_text_file(const std::string& name, std::string& text);
LONG write_text_file(const std::string& name, const std::string& text, bool must_be_new);

}  // namespace platform
