#pragma once
// VFileName: the path-name value of the whole system. It keeps the path
// text with the number of the name space its syntax follows (8 Win32 names
// by default, 2 slash names, 119 packed names; see foundation/name_engine.h)
// and parses the text lazily, once per text, into the four sections of the
// name engine: node, device, directory levels and file name.
//
// Not thread-safe: even queries parse and write the cached sections.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/name_engine.h"

class VFileName {
 public:
  VFileName();
  // A null text counts as empty; name space -1 is stored as 8. With
  // `addSeparator` the text is made to end with the name space's separator.
  VFileName(const char* name, int nameSpace = 8, bool addSeparator = false);
  VFileName(const std::string& name, int nameSpace = 8, bool addSeparator = false);
  VFileName(const VFileName&) = default;
  VFileName& operator=(const VFileName&) = default;
  // New text in the same name space.
  VFileName& operator=(const char* name);
  VFileName& operator=(const std::string& name);
  virtual ~VFileName();

  void SetName(const char* name);
  void SetName(const std::string& name);
  void Empty();
  // True for an empty text; in name space 119 also for the bare header.
  bool IsEmpty() const;
  int GetLength() const;
  const std::string& GetPath() const { return path; }
  const char* c_str() const { return path.c_str(); }
  int GetNameSpace() const { return nameSpace; }
  // '\\', '/' in name space 2, NUL in a name space the engine does not know.
  char GetPathSeparator() const;
  // 1 when the text parses in its name space, else -1.
  int Descriptorize();
  // Packed names byte by byte in readable form; other names as they are.
  std::string Dump() const;
  static std::string convertPathToLocal(const std::string& path);

  // Part codes 1-15 as the engine's (NAM_CODE_*). `*status` gets the part's
  // length, 0 when absent, -1 for an unknown code or an unparsable name.
  // With `plainFileName`, part 14 of a packed name comes back as name.ext.
  std::string GetPart(int part, int* status = nullptr, bool plainFileName = false);
  // Sets a part, or removes it for an empty or null text; 1 on success, 0
  // when the engine refused, -1 when the name does not parse. A result
  // below 1 throws VaultUtilities::Error (FNAM 4352) with `throwOnError`.
  int SetPart(int part, const char* text, bool throwOnError = false);

  // "C:\" or "\\server\share\"; empty without a device.
  std::string GetRootPath();
  // The text through the first separator behind the device.
  std::string GetDrivePath();
  // The text through the second-last separator: C:\a\b\ -> C:\a\ .
  std::string GetParentPath();
  // The text before the last backslash; throws std::exception without one.
  std::string GetFullPath();
  // Directory level `level` (from 1), or with `fromRoot` the levels 1 to
  // `level`; empty for a level out of range.
  std::string GetPathPart(int level, bool fromRoot);
  // Directory levels before the first "." level (any number of levels in a
  // pattern); `*hasAnyLevels` tells whether there was one.
  int GetNbOfLevels(bool* hasAnyLevels = nullptr);
  // Rebuilds the name in another name space; true when the result is not empty.
  bool Convert(int nameSpace);
  // Shortened to `maxLength` (512 when not positive) by "..." in the middle.
  std::string Abbreviate(int maxLength = 0, bool pad = false);
  std::string Format(int nameSpace, int maxLength = 0, bool pad = false);
  // Applies a relative or absolute path ("..\c\g.txt", "D:\x\h.txt");
  // ".." never climbs above the device. Positive on success.
  int AdjustPath(const char* relative, bool isDirectory);
  // Cuts this name back to the entry directly below `other`'s directory:
  // C:\a\b\c\f.txt with C:\a\x.y gives C:\a\b. -1 when it does not lie below.
  int TruncateToDirectory(VFileName& other, bool requireBelow);

  // Texts equal regardless of letter case; name spaces not compared.
  bool operator==(const VFileName& other) const;
  bool operator!=(const VFileName& other) const { return !(*this == other); }
  bool operator<(const VFileName& other) const;
  // At most `count` characters, stopping at a NUL in `a`; 0, -1 or 1.
  static int CharCompare(const char* a, const char* b, int count, bool foldCase);

  // The engine's order with `pattern` as the pattern: 0 when it matches
  // this name; -999 when either does not parse. Flags as nam_compare's.
  int Compare(VFileName& pattern, int flags = 0);
  // One part against the pattern's (codes 1-6, 11-14); 0 when it matches.
  int CompareParts(int part, VFileName& pattern);
  // 1 same directory as `other`, 2 below it, 0 neither, -1 unparsable.
  int CheckInSameDirectory(VFileName& other);
  // Whether this name lies in the tree of the directory entry `directory`
  // (whose file name names the directory).
  bool IsInFileTree(VFileName& directory);
  // 1 when this name (a selection pattern) is more specific than `other`,
  // -1 when less, 0 when equally specific.
  int CompareIfSpecificAs(VFileName& other);
  // Selection-pattern match: flags 0x02 skip the device, 0x04 the
  // directories, 0x08 match device and directories only, 0x10 ignore versions.
  bool Matches(const VFileName& pattern, int flags = 0);

  // "\\server\share..." (also "\\?\UNC\..."), not the long-path form of a drive.
  static bool isUNC(const std::string& path);
  static bool isUNC(const char* path);
  // Cloud storage: "cloud:..." (case as written), also behind "\\?\".
  static bool isRest(const std::string& path);
  static bool isRest(const char* path);
  static bool isRest(const std::u16string& path);
  static bool isRest(const char16_t* path);
  // "\\server\share" of a UNC path ("\\?\UNC\server\share" of a long one);
  // throws std::exception when there is no machine or no share.
  static std::string getMachineAndShare(const std::string& path);
  static std::string getMachineAndShare(const char* path);
  static void setMachineAndShare(std::string& path, const std::string& machineAndShare);
  // Machine and share of a UNC path, else the drive path ("C:\").
  static std::string getDevice(const char* path);
  static std::string getDevice(const std::string& path);

 protected:
  // Makes the text end with the name space's separator.
  void fixAmbigPathPart();

 private:
  // Parses when the cached sections are stale; false when the text does not parse.
  bool parse();
  void changed() { descriptorized = false; }
  std::string_view component(const nam_comp& comp) const;
  const nam_part& section(int which) const { return descriptor[which]; }

  std::string path;
  std::int32_t nameSpace = 8;
  nam_descriptor descriptor;
  bool descriptorized = false;
};

// Wildcard match of one component: '*' any run, '?' any one character.
// Upper-cases both with `foldCase`; a null pattern or text gives false.
bool nam_partmatches(const char* pattern, const char* text, bool foldCase);
