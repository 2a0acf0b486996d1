#pragma once
// ConfigFile: the flat configuration files of the vault ("QO_CONF:\VaultDB.cfg"):
// lines of key=value with whole-line comments ("#" or "//"), held in memory
// sorted by key (byte order, case-sensitive). A save writes
// "CONFIGVERSION=3" and then every other entry, and replaces the file whole.
// Passwords are kept in the protected form of PasswordEncryptor.
//
// `open` raises on failure (a syntax error as ConfigFileSyntaxError, any
// other as std::runtime_error); `init` is the form that answers false.

#include <map>
#include <memory>
#include <string>

// A line that is no entry: "Syntax error in file %s, line %d.". Not a
// std::exception, so open passes it on unwrapped.
class ConfigFileSyntaxError {
 public:
  explicit ConfigFileSyntaxError(const std::string& text) : text_(text) {}
  const char* what() const noexcept { return text_.c_str(); }

 private:
  std::string text_;
};

class ConfigFile {
 public:
  typedef std::map<std::string, std::string> PropertyMap;

  ConfigFile();
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  ~ConfigFile();

  // Adds the file's entries (a missing file is created empty). Returns true;
  // raises "Could not open configuration file: <path><cause>" for any
  // failure of the file, ConfigFileSyntaxError for a line without "=".
  bool open(const char* path);
  // open, with every failure answered by false.
  bool init(const char* path);
  // Adds the entries of `content` as open does for a file of that content;
  // `path` names it in messages.
  void parse(const std::string& content, const char* path);
  // Returns true; raises "Could not save configuration file: <path><cause>",
  // and the file is then as it was.
  bool save(const char* path);
  // The same; a file that does not exist yet is created with `newFileMode`
  // (save(path) creates it 0600). An existing file keeps its mode and group.
  bool save(const char* path, unsigned newFileMode);

  std::string getConfigStr(const char* key) const;
  std::string getConfigStrLowerCase(const char* key) const;
  void setConfigStr(const char* key, const char* value);
  // The value, deciphered when it is in protected form.
  std::string getConfigPassword(const char* key) const;
  // Stores the protected form (256 hexadecimal characters); a password of
  // 128 characters or more raises PasswordEncryptor's error.
  void setConfigPassword(const char* key, const char* password);
  int count() const;
  void PrintAllValues() {}

 private:
  std::unique_ptr<PropertyMap> properties_;
};
