// Scanning, building and part editing of the name engine.

#include "foundation/name_engine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "foundation/checked_cast.h"
#include "foundation/log_call.h"
#include "foundation/name_engine_internal.h"

using nam_detail::isSupported;
using nam_detail::isTextSpace;
using nam_detail::Name;
using nam_detail::nameView;
using nam_detail::normalSpace;
using nam_detail::Part;
using nam_detail::textOf;

namespace {

constexpr int kModuleNames = 40;
constexpr int kMsgParseError = 4164;
constexpr auto npos = std::string_view::npos;

// The three scanning steps of a text name: separator offsets, component
// starts and the ends of the four parts (0 for an absent part).
struct Scan {
  std::vector<std::uint16_t> separators;
  std::vector<std::uint16_t> starts;
  std::uint16_t ends[NAM_PARTS] = {0, 0, 0, 0};
};

class Scanner {
 public:
  Scanner(std::string_view text, int nameSpace, Scan& scan)
      : t_(text),
        // Offsets are 16-bit: a name of 65536 bytes or more raises here.
        len_(CHECKED_CAST(std::uint16_t, text.size())),
        space_(nameSpace),
        sepChar_(nameSpace == 2 ? '/' : '\\'),
        scan_(scan) {}

  // False when the name has too many separators.
  bool run() {
    const bool slashRoot = space_ == 2 && len_ > 0 && t_[0] == '/';
    std::size_t pos = 0;
    if (!slashRoot) pos = prefixStage();
    pos = directoryStage(pos);
    fileStage(pos);
    partEnds(slashRoot, pos < len_);
    return scan_.separators.size() <= static_cast<std::size_t>(NAM_MAXSEP);
  }

 private:
  void separator(std::size_t at) { scan_.separators.push_back(static_cast<std::uint16_t>(at)); }
  void start(std::size_t at) { scan_.starts.push_back(static_cast<std::uint16_t>(at)); }

  // Win32 "\\server\share" as one component, ending at the backslash after
  // the share or at the end of the name; only where a volume may begin (at
  // the start or after the server's "::"). Moves `pos` past it.
  bool unc(std::size_t& pos) {
    if (space_ != 8 || pos + 1 >= len_ || t_[pos] != '\\' || t_[pos + 1] != '\\') return false;
    if (pos != 0 && !(pos >= 2 && t_[pos - 1] == ':' && t_[pos - 2] == ':')) return false;
    start(pos);
    std::size_t end = std::min<std::size_t>(t_.find('\\', pos + 2), len_);
    if (end < len_) end = std::min<std::size_t>(t_.find('\\', end + 1), len_);
    uncEnd_ = end;
    if (end < len_) separator(end);
    pos = end < len_ ? end + 1 : len_;
    return true;
  }

  // Server and volume components, separated by ':'; a double quote opens a
  // run of blank-separated components when a `"::` follows it.
  std::size_t prefixStage() {
    const std::size_t lastColon = t_.rfind(':');
    const std::size_t lastQuote = t_.rfind("\"::");
    auto opensRun = [&](std::size_t at) { return t_[at] == '"' && lastQuote != npos && lastQuote > at; };
    std::size_t pos = 0;
    while (lastColon != npos && pos <= lastColon) {
      if (opensRun(pos)) {
        separator(pos++);
        bool inComponent = false;
        for (; t_[pos] != '"'; ++pos) {  // the quote of the `"::` ahead closes the run
          if (t_[pos] == ' ') {
            separator(pos);
            inComponent = false;
          } else if (!inComponent) {
            start(pos);
            inComponent = true;
          }
        }
        separator(pos++);
        continue;
      }
      if (t_[pos] == ':') {
        separator(pos++);
        continue;
      }
      if (unc(pos)) continue;
      start(pos);
      while (pos < len_ && t_[pos] != ':' && !opensRun(pos)) ++pos;
    }
    return pos;
  }

  // Directory levels; returns the start of the last piece, the file part.
  std::size_t directoryStage(std::size_t pos) {
    unc(pos);
    std::size_t piece = pos;
    for (std::size_t i = pos; i < len_; ++i) {
      if (t_[i] != sepChar_) continue;
      if (i > piece) start(piece);
      separator(i);
      piece = i + 1;
    }
    return piece;
  }

  // The file part splits at its last '.' when that is not its first
  // character and, except in Win32 names, the extension is not empty.
  void fileStage(std::size_t piece) {
    if (piece >= len_) return;
    start(piece);
    const std::size_t dot = t_.rfind('.');
    if (dot == npos || dot <= piece) return;
    if (dot + 1 < len_) {
      separator(dot);
      start(dot + 1);
    } else if (space_ == 8) {
      separator(dot);
    }
  }

  // A pass of its own over ':' and the separator character (it knows
  // nothing of quotes).
  void partEnds(bool slashRoot, bool hasFilePiece) {
    std::uint16_t* ends = scan_.ends;
    if (!slashRoot) {
      for (std::size_t i = 0; i < len_; ++i) {
        if (t_[i] != ':') continue;
        const bool before = i > 0 && t_[i - 1] == ':';
        const bool after = i + 1 < len_ && t_[i + 1] == ':';
        if (after) ends[NAM_SERVER] = static_cast<std::uint16_t>(i + 1);
        if (!before && !after) ends[NAM_VOLUME] = static_cast<std::uint16_t>(i);
      }
      if (uncEnd_ != npos) ends[NAM_VOLUME] = static_cast<std::uint16_t>(uncEnd_);
    }
    const std::size_t lastSep = t_.rfind(sepChar_);
    ends[NAM_DIRS] = lastSep == npos ? 0 : static_cast<std::uint16_t>(lastSep);
    ends[NAM_FILE] = hasFilePiece ? len_ : 0;
  }

  std::string_view t_;
  std::uint16_t len_;
  int space_;
  char sepChar_;
  Scan& scan_;
  std::size_t uncEnd_ = npos;
};

// Four empty parts; a descriptor parsed before keeps the room of its lists,
// so that names parsed one after another into it cost no allocation.
void emptyParts(nam_descriptor& out) {
  if (out.size() != NAM_PARTS) out.assign(NAM_PARTS, nam_part());
  for (nam_part& part : out) {
    part.count = 0;
    part.comps.clear();
  }
}

// Each component goes to the first part whose end lies beyond its start and
// reaches to the next separator, else to that part's end.
void assignComponents(const Scan& scan, nam_descriptor& out) {
  auto partOf = [&scan](std::uint16_t begin) {
    int part = 0;
    while (part < NAM_PARTS && scan.ends[part] <= begin) ++part;
    return part;
  };
  // Each part's components counted first, so that each list is made once.
  std::size_t counts[NAM_PARTS + 1] = {};
  for (std::uint16_t begin : scan.starts) ++counts[partOf(begin)];
  emptyParts(out);
  for (int part = 0; part < NAM_PARTS; ++part) out[part].comps.reserve(counts[part]);
  for (std::uint16_t begin : scan.starts) {
    const int part = partOf(begin);
    if (part == NAM_PARTS) continue;
    auto next = std::lower_bound(scan.separators.begin(), scan.separators.end(), begin);
    const std::uint16_t end = next != scan.separators.end() ? *next : scan.ends[part];
    out[part].comps.push_back({begin, static_cast<std::uint16_t>(end - begin)});
    ++out[part].count;
  }
}

// Header: 0x80 | servers << 4 | volumes << 2 | files, then 0x80 | levels.
void parsePacked(std::string_view text, nam_descriptor& out) {
  const std::uint16_t len = CHECKED_CAST(std::uint16_t, text.size());
  emptyParts(out);
  if (len < 2) return;
  const auto b0 = static_cast<unsigned char>(text[0]);
  const auto b1 = static_cast<unsigned char>(text[1]);
  const int counts[NAM_PARTS] = {(b0 >> 4) & 7, (b0 >> 2) & 3, b1 & 0x7F, b0 & 3};
  std::size_t pos = 2;
  for (int part = 0; part < NAM_PARTS; ++part) {
    for (int k = 0; k < counts[part]; ++k) {
      // The end of the text ends the name, also inside a component.
      if (pos + 1 >= len) return;
      const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(text[pos]), len - pos - 1);
      out[part].comps.push_back({static_cast<std::uint16_t>(pos + 1), static_cast<std::uint16_t>(length)});
      ++out[part].count;
      pos += 1 + length;
    }
  }
}

bool parse(nam_descriptor& parsed, std::string_view text, int nameSpace, bool log) {
  nameSpace = normalSpace(nameSpace);
  if (nameSpace == NAM_PACKED) {
    parsePacked(text, parsed);
    return true;
  }
  if (!isTextSpace(nameSpace)) return false;
  // One scan per thread, its lists kept from name to name.
  thread_local Scan scan;
  scan.separators.clear();
  scan.starts.clear();
  std::fill(std::begin(scan.ends), std::end(scan.ends), std::uint16_t{0});
  if (!Scanner(text, nameSpace, scan).run()) {
    if (log) log_showEx(nullptr, kModuleNames, kMsgParseError, std::string(text).c_str());
    return false;
  }
  assignComponents(scan, parsed);
  return true;
}

void appendJoined(std::string& out, const Part& part, const char* between) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (i > 0) out += between;
    out.append(part[i].data(), part[i].size());
  }
}

int buildPacked(std::string& out, const Name& name) {
  const std::size_t limits[NAM_PARTS] = {7, 3, 0x7F, 3};
  for (int part = 0; part < NAM_PARTS; ++part) {
    // Counts beyond the header's fields and components the length byte
    // cannot hold would give a corrupt name.
    if (name[part].size() > limits[part]) return -1;
    for (std::string_view comp : name[part])
      if (comp.empty() || comp.size() > 255) return -1;
  }
  std::string text;
  text += static_cast<char>(0x80 | name[NAM_SERVER].size() << 4 | name[NAM_VOLUME].size() << 2 |
                            name[NAM_FILE].size());
  text += static_cast<char>(0x80 | name[NAM_DIRS].size());
  for (const Part& part : name) {
    for (std::string_view comp : part) {
      text += static_cast<char>(comp.size());
      text.append(comp.data(), comp.size());
    }
  }
  out = text;
  return static_cast<int>(out.size());
}

bool beginsWithDrive(std::string_view text) {
  return text.size() >= 2 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
         text[1] == ':';
}

int build(std::string& out, int nameSpace, const Name& name) {
  nameSpace = normalSpace(nameSpace);
  if (nameSpace == NAM_PACKED) return buildPacked(out, name);
  if (!isTextSpace(nameSpace)) return -1;
  const Part& server = name[NAM_SERVER];
  const Part& volume = name[NAM_VOLUME];
  const Part& dirs = name[NAM_DIRS];
  const Part& file = name[NAM_FILE];
  std::string text;
  if (!server.empty()) {
    text.append(server[0].data(), server[0].size());
    if (server.size() > 1) {
      text += '"';
      appendJoined(text, Part(server.begin() + 1, server.end()), " ");
      text += '"';
    }
    text += "::";
  }
  if (!volume.empty()) {
    const std::size_t volumeStart = text.size();
    appendJoined(text, volume, "");
    if (nameSpace == 8) {
      // The colon check looks at the volume itself: a one-letter server
      // before it must not swallow the volume's colon.
      const std::string_view joined = std::string_view(text).substr(volumeStart);
      if (volume.size() == 1 && (volume[0].empty() || volume[0][0] != '\\') && !beginsWithDrive(joined)) text += ':';
      text += '\\';
    } else if (nameSpace == 2) {
      // Without a level between them the volume would run into the file name.
      if (dirs.empty() && !file.empty()) text += '/';
    } else {
      text += ":\\";
    }
  }
  if (nameSpace == 2) {
    for (std::string_view level : dirs) {
      text += '/';
      text.append(level.data(), level.size());
    }
    if (!dirs.empty()) text += '/';
  } else if (!dirs.empty()) {
    appendJoined(text, dirs, "\\");
    text += '\\';
  }
  if (!file.empty()) {
    text.append(file[0].data(), file[0].size());
    if (file.size() > 1) {
      text += '.';
      text.append(file[1].data(), file[1].size());
    }
  }
  if (nameSpace == 2 && text.empty()) text = "/";
  out = text;
  return static_cast<int>(out.size());
}

// The part and component index a code 1 to 10 or 15 names; false for code
// 15 when every part is empty. `forRemoval` makes code 7 the last level.
bool componentIndex(const Name& name, int code, bool forRemoval, int& part, std::size_t& index) {
  if (code >= 1 && code <= 5) {
    part = NAM_SERVER;
    index = code - 1;
  } else if (code == NAM_CODE_VOLUME) {
    part = NAM_VOLUME;
    index = 0;
  } else if (code == NAM_CODE_LASTDIR) {
    part = NAM_DIRS;
    const std::size_t levels = name[NAM_DIRS].size();
    index = forRemoval && levels > 0 ? levels - 1 : levels;
  } else if (code >= NAM_CODE_NAME && code <= NAM_CODE_VERSION) {
    part = NAM_FILE;
    index = code - NAM_CODE_NAME;
  } else {
    part = NAM_PARTS - 1;
    while (part >= 0 && name[part].empty()) --part;
    if (part < 0) return false;
    index = forRemoval ? name[part].size() - 1 : name[part].size();
  }
  return true;
}

// Rebuilds `name` from `parts` and parses the new text into `parsed`.
int rebuild(std::string& name, nam_descriptor& parsed, const Name& parts, int nameSpace) {
  std::string text;
  const int built = build(text, nameSpace, parts);
  if (built < 0) return 0;
  nam_descriptor reparsed;
  if (!parse(reparsed, text, nameSpace, false)) reparsed.assign(NAM_PARTS, nam_part());
  name.swap(text);
  parsed.swap(reparsed);
  return built > 0 ? 1 : 0;
}

std::string zeroTerminated(const std::string& text) { return std::string(text.c_str()); }

}  // namespace

namespace nam_detail {

Part partView(const nam_part& part, std::string_view text) {
  Part view;
  const std::size_t count = std::min<std::size_t>(std::max(part.count, 0), part.comps.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = std::min<std::size_t>(part.comps[i].offset, text.size());
    view.push_back(text.substr(offset, part.comps[i].length));
  }
  return view;
}

Name nameView(const nam_descriptor& parsed, std::string_view text) {
  Name name;
  for (std::size_t p = 0; p < NAM_PARTS && p < parsed.size(); ++p) name[p] = partView(parsed[p], text);
  return name;
}

bool parseQuiet(nam_descriptor& out, std::string_view text, int nameSpace) {
  return parse(out, text, nameSpace, false);
}

}  // namespace nam_detail

int nam_parse(nam_descriptor& parsed, const char* name, int nameSpace) {
  return parse(parsed, textOf(name), nameSpace, true) ? 1 : 0;
}

int nam_build(std::string& out, int nameSpace, const nam_descriptor& parsed, const char* text) {
  return build(out, nameSpace, nameView(parsed, textOf(text)));
}

int nam_convert(std::string& out, int nameSpace, const char* text, const nam_descriptor& parsed) {
  return nam_build(out, nameSpace, parsed, text);
}

int nam_getpart(std::string& out, int code, const char* text, const nam_descriptor& parsed, int nameSpace) {
  if (code < 1 || code > NAM_CODE_FILEPART) return -1;
  const std::string_view whole = textOf(text);
  out.clear();
  if (code > NAM_CODE_VERSION && normalSpace(nameSpace) != NAM_PACKED) {
    // From the first component's start to the last one's end, separators
    // included; a descriptor out of order gives nothing. The part is read
    // in place: no view of the whole name is made.
    const std::size_t part = static_cast<std::size_t>(code - NAM_CODE_SERVERPART);
    if (part >= parsed.size()) return 0;
    const nam_part& comps = parsed[part];
    const std::size_t count = std::min<std::size_t>(std::max(comps.count, 0), comps.comps.size());
    if (count == 0) return 0;
    const std::size_t begin = std::min<std::size_t>(comps.comps.front().offset, whole.size());
    const std::size_t lastStart = std::min<std::size_t>(comps.comps[count - 1].offset, whole.size());
    const std::size_t end = lastStart + std::min<std::size_t>(comps.comps[count - 1].length, whole.size() - lastStart);
    if (end > begin) out.assign(whole.data() + begin, end - begin);
    return static_cast<int>(out.size());
  }
  const Name name = nameView(parsed, whole);
  if (code <= NAM_CODE_VERSION) {
    int part;
    std::size_t index;
    componentIndex(name, code, true, part, index);
    if (index < name[part].size()) out.assign(name[part][index].data(), name[part][index].size());
    return static_cast<int>(out.size());
  }
  const int part = code - NAM_CODE_SERVERPART;
  const Part& comps = name[part];
  if (comps.empty()) return 0;
  if (normalSpace(nameSpace) == NAM_PACKED) {
    const std::size_t count = comps.size();
    const unsigned char bits[NAM_PARTS][2] = {{static_cast<unsigned char>((count & 7) << 4), 0},
                                              {static_cast<unsigned char>((count & 3) << 2), 0},
                                              {0, static_cast<unsigned char>(count & 0x7F)},
                                              {static_cast<unsigned char>(count & 3), 0}};
    out += static_cast<char>(0x80 | bits[part][0]);
    out += static_cast<char>(0x80 | bits[part][1]);
    for (std::string_view comp : comps) {
      out += static_cast<char>(comp.size());
      out.append(comp.data(), comp.size());
    }
  } else {
    // From the first component's start to the last one's end, separators
    // included; a descriptor out of order gives nothing.
    const char* begin = comps.front().data();
    const char* end = comps.back().data() + comps.back().size();
    if (end > begin) out.assign(begin, end);
  }
  return static_cast<int>(out.size());
}

int nam_setpart(std::string& name, nam_descriptor& parsed, int code, const char* part, int nameSpace) {
  const std::string_view newText = textOf(part);
  if (code < 1 || code > NAM_CODE_LASTCOMP || newText.empty()) return 0;
  nameSpace = normalSpace(nameSpace);
  const std::string text = zeroTerminated(name);
  Name parts = nameView(parsed, text);
  nam_descriptor alone;
  if (code >= NAM_CODE_SERVERPART && code <= NAM_CODE_FILEPART) {
    if (!nam_parse(alone, part, nameSpace)) return 0;
    const int which = code - NAM_CODE_SERVERPART;
    const Name sub = nameView(alone, newText);
    if (!sub[which].empty() || which == NAM_FILE) {
      parts[which] = sub[which];
    } else if (sub[NAM_FILE].empty() || nameSpace == NAM_PACKED) {
      parts[which] = sub[NAM_FILE];
    } else {
      // A dotted text (a.b) stays one component, as it was written.
      const std::size_t from = sub[NAM_FILE].front().data() - newText.data();
      parts[which] = Part{newText.substr(from)};
    }
  } else {
    int which;
    std::size_t index;
    if (!componentIndex(parts, code, false, which, index)) return 0;
    if (index < parts[which].size())
      parts[which][index] = newText;
    else if (index == parts[which].size())
      parts[which].push_back(newText);
    else
      return 0;
  }
  return rebuild(name, parsed, parts, nameSpace);
}

int nam_removepart(std::string& name, nam_descriptor& parsed, int code, int nameSpace) {
  if (code < 1 || code > NAM_CODE_LASTCOMP) return 0;
  nameSpace = normalSpace(nameSpace);
  const std::string text = zeroTerminated(name);
  Name parts = nameView(parsed, text);
  if (code >= NAM_CODE_SERVERPART && code <= NAM_CODE_FILEPART) {
    parts[code - NAM_CODE_SERVERPART].clear();
  } else {
    int which;
    std::size_t index;
    if (!componentIndex(parts, code, true, which, index)) return 0;
    const std::size_t count = parts[which].size();
    if (index > count) return 0;
    // Only the last component of a part can go.
    if (count > 0 && index == count - 1) parts[which].pop_back();
  }
  return rebuild(name, parsed, parts, nameSpace);
}

int nam_fmtextr(std::string& out, int code, const char* name, int nameSpace) {
  nam_descriptor parsed;
  if (!nam_parse(parsed, name, nameSpace)) return -1;
  return nam_getpart(out, code, name, parsed, nameSpace);
}

int nam_fmtincl(std::string& name, int code, const char* part, int nameSpace) {
  nam_descriptor parsed;
  const std::string text = zeroTerminated(name);
  if (!nam_parse(parsed, text.c_str(), nameSpace)) return -1;
  if (part && *part) return nam_setpart(name, parsed, code, part, nameSpace);
  return nam_removepart(name, parsed, code, nameSpace);
}

int nam_fmtremv(std::string& name, int code, const char*, int nameSpace) {
  nam_descriptor parsed;
  const std::string text = zeroTerminated(name);
  if (!nam_parse(parsed, text.c_str(), nameSpace)) return -1;
  return nam_removepart(name, parsed, code, nameSpace);
}

std::string nam_abbreviate(const std::string& name, int maxLength, bool pad) {
  const std::size_t limit = maxLength > 0 ? static_cast<std::size_t>(maxLength) : 512;
  std::string text = zeroTerminated(name);
  if (text.size() > limit) {
    if (limit < 3) {
      text.resize(limit);  // no room for the ellipsis
    } else {
      const std::size_t head = (limit - 3) / 2;
      const std::size_t tail = limit - 3 - head;
      text = text.substr(0, head) + "..." + text.substr(text.size() - tail);
    }
  }
  if (pad && text.size() < limit) text.append(limit - text.size(), ' ');
  return text;
}

int nam_abbreviate(char* out, const char* name, int maxLength, bool pad) {
  const std::string text = nam_abbreviate(std::string(textOf(name)), maxLength, pad);
  std::memcpy(out, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

int nam_nfs2sep(std::uint16_t* separators, const char* name) {
  Scan scan;
  if (!Scanner(textOf(name), 2, scan).run()) return -1;
  std::copy(scan.separators.begin(), scan.separators.end(), separators);
  return static_cast<int>(scan.separators.size());
}

int nam_nfs2nam(std::uint16_t* starts, const char* name) {
  Scan scan;
  if (!Scanner(textOf(name), 2, scan).run()) return -1;
  std::copy(scan.starts.begin(), scan.starts.end(), starts);
  return static_cast<int>(scan.starts.size());
}

int nam_nfs2end(std::uint16_t* ends, const char* name) {
  Scan scan;
  Scanner(textOf(name), 2, scan).run();
  std::copy(scan.ends, scan.ends + NAM_PARTS, ends);
  return NAM_PARTS;
}
