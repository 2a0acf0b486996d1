/*
 * Turns the text of a nested configuration file into a ConfigGroup tree and back again. Loading
 * reads the whole file through ConfigFileIo, runs the Reader's state machine over it one character
 * at a time and attaches this manager to the finished tree. A change callback then climbs from the
 * element to its root, renders the entire tree and replaces the file with the result. Parse state,
 * line number and indentation are members of the manager, so one manager can serve only one load
 * or save at a time.
 */
#include "config/config_file_persist_manager.h"

#include <algorithm>
#include <stdexcept>

#include "config/config_file_io.h"
#include "foundation/error.h"
#include "platform/file_types.h"

namespace VaultUtilities {

// Affects only the look of the file, since the reader skips any run of blanks between words.
const unsigned ConfigFilePersistManager::INDENT_SIZE = 4;

namespace {

// Deeper files are refused rather than read by unbounded recursion.
constexpr int kMaxDepth = 100;
// Lies outside 0..255, so no byte of the content can be mistaken for the end.
constexpr int kEndOfFile = -1;

[[noreturn]] void raise(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

// Reads one file's content; the parse states and the line number are the
// manager's, shared by all group levels.
class ConfigFilePersistManager::Reader {
 public:
  Reader(ConfigFilePersistManager& manager, const std::string& content) : m_(manager), content_(content) {}

  ConfigGroup readRoot() {
    ConfigGroup root = m_.createConfigGroup();
    readGroup(root, true, 0);
    return root;
  }

 private:
  // CR LF comes back as one LF; every byte, 0xFF included, as 0..255.
  int getCharacter() {
    // The position stays put at the end, so further calls keep answering kEndOfFile.
    if (position_ >= content_.size()) return kEndOfFile;
    const unsigned char c = static_cast<unsigned char>(content_[position_++]);
    if (c == '\r' && position_ < content_.size() && content_[position_] == '\n') {
      ++position_;
      return '\n';
    }
    return c;
  }

  // The previous state matters once a separator has moved the machine to Between: it tells whether
  // a name or an "=" came before the gap.
  void moveTo(State state) {
    m_.previousState_ = m_.state_;
    m_.state_ = state;
  }

  // A value or a group may follow: "=" or "{" is allowed here.
  bool nameOpen() const {
    // The pending flag is needed besides the states: in "a{" the state goes from Name to Between,
    // which looks like a gap after a name although "a" is already used up.
    return namePending_ && (m_.state_ == Name || (m_.state_ == Between && m_.previousState_ == Name));
  }

  [[noreturn]] void raiseAtLine(const char* format) const { raise(formatMessage(format, m_.lineNumber_)); }

  // A name read but never given "=" or "{" is a malformed line, not something to drop.
  void checkNoNamePending(const std::string& name) const {
    if (namePending_) {
      raise(formatMessage("Config: '%s' has no '=' or '{', line %d", name.c_str(), m_.lineNumber_));
    }
  }

  // One per readGroup call, so the parent's name survives the recursion and can still key the
  // finished child.
  struct Level {
    std::string name;
    std::string value;
    std::string comment;
  };

  void finishValue(ConfigGroup& group, Level& level) {
    group.addLoadedValue(level.name, level.value, level.comment);
    level.comment.clear();
    namePending_ = false;
  }

  // Takes a character as part of a word, whether plain or escaped by "^". For "a = b", "a" starts
  // a name, and "b" starts a value because the gap before it follows "=".
  void ordinary(ConfigGroup& /*group*/, Level& level, char c) {
    const State state = static_cast<State>(m_.state_);
    if (state == Name) {
      level.name += c;
    } else if (state == Value) {
      level.value += c;
    } else if (state == AfterEquals || (state == Between && m_.previousState_ == AfterEquals)) {
      level.value.assign(1, c);
      moveTo(Value);
    } else {
      // A new word may start only when the last name was used: in "a b = c" the "b" is refused
      // because "a" is still pending.
      checkNoNamePending(level.name);
      level.name.assign(1, c);
      namePending_ = true;
      moveTo(Name);
    }
  }

  void separator(ConfigGroup& group, Level& level) {
    if (m_.state_ == Value) finishValue(group, level);
    // Further separators in a row leave previousState_ alone, so "a   = b" still remembers Name
    // when "=" arrives.
    if (m_.state_ != Between) moveTo(Between);
  }

  // Reads elements until the closing brace, or until the end of the content for the root. Each "{"
  // recurses with the same Reader, so position, states and line number simply carry on in the
  // child and back in the parent.
  void readGroup(ConfigGroup& group, bool root, int depth) {
    Level level;
    for (;;) {
      int c = getCharacter();
      if (c == kEndOfFile) {
        // At the root a last value needs no line end: "a = b" is kept, while "a =" fails the
        // pending check below.
        if (m_.state_ == Value) finishValue(group, level);
        if (!root) raise("Unexpected end of file");
        checkNoNamePending(level.name);
        return;
      }
      // Handled before the switch, so "^", braces and "=" have no special meaning inside a
      // comment.
      if (m_.state_ == Comment) {
        if (c == '\n') {
          m_.state_ = Between;
          m_.previousState_ = Comment;
          ++m_.lineNumber_;
        } else {
          level.comment += static_cast<char>(c);
        }
        continue;
      }
      switch (c) {
        case '#':
          if (m_.state_ != Between) raiseAtLine("Unexpected '#', line %d");
          // Successive comment lines are joined by LF into one doc, which goes to the next value
          // or group.
          if (!level.comment.empty()) level.comment += '\n';
          m_.previousState_ = Between;
          m_.state_ = Comment;
          break;
        case '=':
          if (!nameOpen()) raiseAtLine("Config: unexpected '=', line %d");
          moveTo(AfterEquals);
          break;
        case '{': {
          if (!nameOpen()) raiseAtLine("Config: unexpected '{', line %d");
          // The root has depth 0, so 100 nested groups are accepted and the 101st is refused.
          if (depth + 1 > kMaxDepth) raiseAtLine("Config: groups nested too deeply, line %d");
          moveTo(Between);
          // The flag is shared by every level; left set, the child's first word would be refused
          // as following an unused name.
          namePending_ = false;
          ConfigGroup child(level.name, level.comment);
          readGroup(child, false, depth + 1);
          // A later group of the same name replaces the earlier one.
          group[level.name] = std::move(child);
          level.comment.clear();
          break;
        }
        case '}':
          if (root) raiseAtLine("Unexpected '}' at line %d (no group name)");
          // A value word ended by the brace is kept, as a separator would.
          if (m_.state_ == Value) finishValue(group, level);
          checkNoNamePending(level.name);
          if (m_.state_ != Between) moveTo(Between);
          return;
        case '^':
          c = getCharacter();
          if (c == kEndOfFile) raiseAtLine("Config: '^' at the end of the file, line %d");
          // Bypasses the switch, so "a^=b" reads as one word "a=b".
          ordinary(group, level, static_cast<char>(c));
          break;
        case '\n':
          ++m_.lineNumber_;
          separator(group, level);
          break;
        case ' ':
        case '\t':
        case '\r':
          separator(group, level);
          break;
        default:
          ordinary(group, level, static_cast<char>(c));
          break;
      }
    }
  }

  ConfigFilePersistManager& m_;
  // A reference only: the content must outlive the Reader, which parse ensures by using both in
  // one statement.
  const std::string& content_;
  std::size_t position_ = 0;
  bool namePending_ = false;
};

ConfigFilePersistManager::ConfigFilePersistManager(const char* path) : path_(path ? path : "") {}

ConfigFilePersistManager::~ConfigFilePersistManager() = default;

ConfigGroup ConfigFilePersistManager::getConfig() {
  return getConfig(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                   FILE_ATTRIBUTE_NORMAL);
}

// Only the open is read-only: the tree still gets this manager, so a change reported to it
// rewrites the file.
ConfigGroup ConfigFilePersistManager::getConfigReadOnly() {
  return getConfig(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

ConfigGroup ConfigFilePersistManager::getConfig(DWORD access, DWORD shareMode, DWORD disposition, DWORD flags) {
  std::string content;
  bool openFailed = false;
  try {
    // Sharing deletion lets a save replace the file while we read it.
    content = ConfigFileIo::readAll(path_, access, shareMode | FILE_SHARE_DELETE, disposition, flags, &openFailed);
  } catch (const std::exception& error) {
    // readAll clears the flag once the file is open, so a failed open and a failed read get
    // different messages.
    if (openFailed) raise(formatMessage("Could not open config file '%s'", path_.c_str()));
    raise(formatMessage("Could not read config file '%s': %s", path_.c_str(), error.what()));
  }
  ConfigGroup root = parse(content);
  // Passes a bare pointer, so the manager has to stay alive while the tree may call it.
  root.persistManager(this);
  return root;
}

ConfigGroup ConfigFilePersistManager::parse(const std::string& content) {
  // Reset on each parse, because one that raised leaves the states and line number where it
  // stopped.
  previousState_ = Between;
  state_ = Between;
  lineNumber_ = 1;
  return Reader(*this, content).readRoot();
}

void ConfigFilePersistManager::onElementAdded(const ConfigValue& value) { saveAll(value, nullptr); }
void ConfigFilePersistManager::onElementAdded(const ConfigGroup& group) { saveAll(group, nullptr); }
void ConfigFilePersistManager::onElementChanged(const ConfigValue& value) { saveAll(value, nullptr); }
void ConfigFilePersistManager::onElementChanged(const ConfigGroup& group) { saveAll(group, nullptr); }
// Passes the element as the one to skip. It must still have its parent here, as the root is found
// by climbing from it.
void ConfigFilePersistManager::onElementDeleted(const ConfigValue& value) { saveAll(value, &value); }
void ConfigFilePersistManager::onElementDeleted(const ConfigGroup& group) { saveAll(group, &group); }

void ConfigFilePersistManager::saveAll(const ConfigElement& element) { saveAll(element, nullptr); }

const ConfigGroup& ConfigFilePersistManager::getTopGroup(const ConfigElement& element) {
  const ConfigElement* top = &element;
  while (top->parent()) top = top->parent();
  const ConfigGroup* group = dynamic_cast<const ConfigGroup*>(top);
  if (!group) raise("Config: a value outside any group cannot be saved");
  return *group;
}

void ConfigFilePersistManager::saveAll(const ConfigElement& element, const ConfigElement* left_out) {
  // The whole text first: an item that cannot be written fails the save
  // before the file is touched.
  const std::string lines = toText(getTopGroup(element), left_out);

  // Declared outside the try so that creation and writing report separately; if the write raises,
  // its destructor removes the temporary file.
  std::unique_ptr<ConfigFileIo::Replacement> file;
  try {
    file.reset(new ConfigFileIo::Replacement(path_));
  } catch (const std::exception&) {
    raise(formatMessage("Could not open config file for writing: %s", path_.c_str()));
  }
  try {
    file->write(lines);
    file->commit();
  } catch (const std::exception& error) {
    raise(formatMessage("Could not save config file '%s': %s", path_.c_str(), error.what()));
  }
}

std::string ConfigFilePersistManager::toText(const ConfigGroup& root) { return toText(root, nullptr); }

std::string ConfigFilePersistManager::toText(const ConfigGroup& root, const ConfigElement* left_out) {
  std::string text;
  // A save that raised inside a nested group leaves its indentation behind.
  indent_.clear();
  writeGroup(text, root, left_out);
  std::string lines;  // every LF goes out as CR LF
  // Only a guess at the room for the added CRs, 900 for a text of 800; the string grows when lines
  // are short.
  lines.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  return lines;
}

// The characters here must match the cases of the reader's switch. "a b=1" becomes "a^ b^=1".
std::string ConfigFilePersistManager::encodeWord(const std::string& word) {
  std::string encoded;
  encoded.reserve(word.size());
  for (char c : word) {
    switch (c) {
      case '{':
      case '}':
      case '=':
      case '^':
      case ' ':
      case '#':
      case '\t':
      case '\r':
      case '\n':
        encoded += '^';
        break;
      default:
        break;
    }
    encoded += c;
  }
  return encoded;
}

// Values are written before subgroups, so a file that mixes them comes out reordered. An unnamed
// root gets no braces, which leaves its elements at the margin.
void ConfigFilePersistManager::writeGroup(std::string& out, const ConfigGroup& group, const ConfigElement* left_out) {
  writeComment(out, group.doc());
  const bool named = !group.name().empty();
  if (named) {
    out += indent_ + encodeWord(group.name()) + " {\n\n";
    indent_.append(INDENT_SIZE, ' ');
  } else if (group.parent()) {
    raise(formatMessage("Config: a group without a name cannot be written to '%s'", path_.c_str()));
  }
  for (const ConfigValue& value : group.values()) {
    // Compared by address, so another element with the same name or content is still written.
    if (&value != left_out) saveValue(out, value);
  }
  for (const ConfigGroup& child : group.groups()) {
    if (&child != left_out) writeGroup(out, child, left_out);
  }
  if (named) {
    indent_.erase(0, std::min<std::size_t>(INDENT_SIZE, indent_.size()));
    out += indent_ + "}\n\n";
  }
}

void ConfigFilePersistManager::saveValue(std::string& out, const ConfigValue& value) {
  writeComment(out, value.doc());
  const boost::any item = value.value();
  std::string text;
  if (const int* number = boost::any_cast<int>(&item)) {
    text = std::to_string(*number);
  } else {
    // Any type other than int or std::string makes the cast throw, which ends the save before the
    // file is touched.
    text = boost::any_cast<std::string>(item);
  }
  // Neither can be read back: the reader needs a word on each side of "=".
  if (value.name().empty()) {
    raise(formatMessage("Config: a value without a name cannot be written to '%s'", path_.c_str()));
  }
  if (text.empty()) {
    raise(formatMessage("Config: value '%s' has an empty text and cannot be written to '%s'", value.name().c_str(),
                        path_.c_str()));
  }
  out += indent_ + encodeWord(value.name()) + " = " + encodeWord(text) + "\n\n";
}

// Each line of the doc gets its own "#", or the reader would take the rest as names. The text is
// not escaped, as the reader takes comments literally: "a" LF "b" becomes "#a" and "#b".
void ConfigFilePersistManager::writeComment(std::string& out, const std::string& doc) {
  if (doc.empty()) return;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = doc.find('\n', start);
    out += indent_ + "#" + doc.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace VaultUtilities
