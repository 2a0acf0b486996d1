#pragma once
// ConfigFilePersistManager: keeps a configuration tree in a text file of
// nested groups, and rewrites the whole file (safely: new file, flush,
// rename) each time the tree reports a change.
//
//   # comment lines before an element are its doc
//   name = value
//   group {
//       inner^ name = text^ with^ blanks
//   }
//
// "{", "}", "=", "^", blank and "#" are special; "^" makes the next
// character ordinary. Written lines end in CR LF; the reader takes LF,
// CR LF, blank, tab and a lone CR as separators.

#include <cstdint>
#include <memory>
#include <string>

#include "config/config_group.h"
#include "platform/win_types.h"

namespace VaultUtilities {

class ConfigFilePersistManager : public ConfigPersistManagerBase {
 public:
  static const unsigned INDENT_SIZE;

  explicit ConfigFilePersistManager(const char* path);
  ConfigFilePersistManager(const ConfigFilePersistManager&) = default;
  ConfigFilePersistManager& operator=(const ConfigFilePersistManager&) = default;
  virtual ~ConfigFilePersistManager();

  // Loads the file, created empty when missing.
  ConfigGroup getConfig() override;
  void onElementAdded(const ConfigValue& value) override;
  void onElementAdded(const ConfigGroup& group) override;
  void onElementChanged(const ConfigValue& value) override;
  void onElementChanged(const ConfigGroup& group) override;
  // The rewrite leaves the deleted element out.
  void onElementDeleted(const ConfigValue& value) override;
  void onElementDeleted(const ConfigGroup& group) override;
  // Loads the file, which must exist.
  virtual ConfigGroup getConfigReadOnly();

  // Rewrites the file from the root of the element's tree.
  void saveAll(const ConfigElement& element);

  // Parses file content into a tree (no persist manager set); raises the
  // reader's messages.
  ConfigGroup parse(const std::string& content);

  // The file's text for a tree, as a save writes it (CR LF line ends).
  std::string toText(const ConfigGroup& root);

  // "^" before each special character and before tab, CR and LF (which
  // would otherwise split the word when read back).
  static std::string encodeWord(const std::string& word);

 private:
  enum State : std::int32_t { Between = 0, Comment = 1, Name = 2, Value = 3, AfterEquals = 4 };
  class Reader;

  ConfigGroup getConfig(DWORD access, DWORD shareMode, DWORD disposition, DWORD flags);
  void saveAll(const ConfigElement& element, const ConfigElement* left_out);
  std::string toText(const ConfigGroup& root, const ConfigElement* left_out);
  void writeGroup(std::string& out, const ConfigGroup& group, const ConfigElement* left_out);
  void saveValue(std::string& out, const ConfigValue& value);
  void writeComment(std::string& out, const std::string& doc);
  static const ConfigGroup& getTopGroup(const ConfigElement& element);

  std::int32_t previousState_ = Between;
  std::int32_t state_ = Between;
  std::int32_t lineNumber_ = 1;
  std::string path_;
  std::string indent_;
};

}  // namespace VaultUtilities
