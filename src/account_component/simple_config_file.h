#pragma once
// SimpleConfigFile: a small parameter file of name=value lines that the
// component keeps on the vault through the vault protocol client's file
// calls, addressed by file type, file id and name. Entries are kept in
// byte order of their names (and saved so); a name occurs once.

#include <cstddef>
#include <map>
#include <string>

namespace DIVA {
namespace DIVAInterface {
class DIVAInterface2;
}
}  // namespace DIVA

namespace Tolvern {

class SimpleConfigFile {
 public:
  SimpleConfigFile() = default;
  virtual ~SimpleConfigFile() = default;

  // One text line into an entry: blanks, a name of letters and digits,
  // blanks, "=", blanks, a value of printable bytes (blanks included; bytes
  // from 0x80 count as printable). A blank line is ignored. The syntax
  // errors and a null line raise VaultUtilities::Error (module 1, 4096).
  virtual void parseLine(const char* line);
  // The name, "=" and the value.
  virtual std::string formatLine(const std::string& name, const std::string& value) const;

  void set(const std::string& name, const std::string& value);
  // The value; a missing name is added with an empty value.
  std::string get(const std::string& name);
  void remove(const std::string& name);
  // Stores the password's protected form; raises for one of 128 characters or more.
  void setPassword(const std::string& name, const std::string& password);
  // The plain password; an empty value as it is, and every value as stored
  // while "CONFIGVERSION" is 1 or less.
  std::string getPassword(const std::string& name);

  // Sets "CONFIGVERSION" to 3 and stores the lines (CR LF each) on the
  // vault, then sends the end call. A text that does not fit `bufferSize`
  // with its closing zero raises "Buffer too small to carry config file.";
  // a refused call raises with the vault's last error text.
  void save(unsigned fileType, unsigned fileId, DIVA::DIVAInterface::DIVAInterface2& session, const std::string& name,
            unsigned bufferSize);
  // Reads the file into a buffer of `bufferSize` and replaces every entry
  // with its lines. Data that fills the buffer raises ManagerException
  // 0x8004002A; a refused read raises with the vault's last error text.
  void load(unsigned fileType, unsigned fileId, DIVA::DIVAInterface::DIVAInterface2& session, const std::string& name,
            unsigned bufferSize);
  void removeFromVault(unsigned fileType, unsigned fileId, DIVA::DIVAInterface::DIVAInterface2& session,
                       const std::string& name);

  // Replaces every entry with the lines of `data` (cut at LF; an empty
  // line or the end of the data ends them), as a load does.
  void parse(const char* data, std::size_t length);
  // The file's text as save stores it, without setting "CONFIGVERSION";
  // raises as save does when it would not fit `bufferSize`.
  std::string text(std::size_t bufferSize) const;

  const std::map<std::string, std::string>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string> entries_;
};

}  // namespace Tolvern
