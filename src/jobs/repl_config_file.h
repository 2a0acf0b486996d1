#pragma once
// A small parameter file under the configuration directory ("QO_CONF:\"
// and the caller's name), in the nested configuration format: an ordered
// list of texts kept as the root values "Param_1", "Param_2", ... and read
// back in number order up to the first missing number.

#include <memory>
#include <string>
#include <vector>

#include "config/config_file_persist_manager.h"

class ReplConfigFile {
 public:
  ReplConfigFile() = default;
  virtual ~ReplConfigFile();
  ReplConfigFile(const ReplConfigFile&) = delete;
  ReplConfigFile& operator=(const ReplConfigFile&) = delete;

  // Binds the file (deleted first when `truncate`); the count of parameters
  // added goes on from where it was. Returns true.
  bool open(const std::string& name, bool truncate);
  bool create(const std::string& name) { return open(name, true); }
  // Lets go of the file, which stays.
  void close();
  // Lets go of the file and deletes it.
  void remove();
  // The parameters as the file holds them now.
  std::vector<std::string> getParams();
  // The two as the next parameters; empty texts are skipped.
  void AddObject(const std::string& first, const std::string& second);
  void AddObject(const std::string& first, unsigned number);

 protected:
  // The next parameter: its number, or 0 for an empty text (nothing added).
  // A value of that name already in the file keeps its text.
  int AddEntry(const std::string& text);

 private:
  std::string fullPath_;
  int count_ = 0;
  std::unique_ptr<VaultUtilities::ConfigFilePersistManager> file_;
  std::unique_ptr<VaultUtilities::ConfigGroup> root_;
};
