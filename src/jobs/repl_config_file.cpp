/*
 * Keeps an ordered list of texts as numbered values in a configuration file. Opening binds a path
 * and a root group, adding writes through that group, and reading loads the file anew from the
 * path. The path outlives a close, so reading and removing still work after it.
 */
#include "jobs/repl_config_file.h"

#include <stdexcept>

#include "foundation/logical_names.h"
#include "logging/log_show.h"
#include "storage_io/path_helpers.h"

namespace {

constexpr const char* kParamPrefix = "Param_";

std::string paramName(int number) { return kParamPrefix + std::to_string(number); }

}  // namespace

ReplConfigFile::~ReplConfigFile() { close(); }

bool ReplConfigFile::open(const std::string& name, bool truncate) {
  std::string path;
  if (!sys_trans(path, "QO_CONF:\\" + name)) throw std::runtime_error("Couldn't get the full configuration file name");
  fullPath_ = path;
  if (truncate) sys_delete(fullPath_.c_str());
  // The group comes from the file's configuration, so it is let go before the file, here and in
  // close().
  root_.reset();
  file_.reset(new VaultUtilities::ConfigFilePersistManager(fullPath_.c_str()));
  root_.reset(new VaultUtilities::ConfigGroup(file_->getConfig()));
  return true;
}

void ReplConfigFile::close() {
  root_.reset();
  file_.reset();
}

void ReplConfigFile::remove() {
  close();
  if (!fullPath_.empty()) sys_delete(fullPath_.c_str());
}

std::vector<std::string> ReplConfigFile::getParams() {
  if (fullPath_.empty()) throw std::runtime_error("Configuration file hasn't opened yet");
  VaultUtilities::ConfigFilePersistManager file(fullPath_.c_str());
  VaultUtilities::ConfigGroup root = file.getConfig();
  std::vector<std::string> params;
  // Looks values up by number, so their order in the file does not matter; numbers behind a gap
  // are not reached.
  for (int i = 1;; ++i) {
    const std::string key = paramName(i);
    if (!root.valueExists(key)) break;
    params.push_back(root.value(key).svalue());
    log_show(1, 16385, "%s=%s", key.c_str(), params.back().c_str());
  }
  return params;
}

void ReplConfigFile::AddObject(const std::string& first, const std::string& second) {
  AddEntry(first);
  AddEntry(second);
}

void ReplConfigFile::AddObject(const std::string& first, unsigned number) {
  AddEntry(first);
  AddEntry(std::to_string(number));
}

int ReplConfigFile::AddEntry(const std::string& text) {
  // Tested ahead of the open check, so an empty text returns 0 even on an unopened file.
  if (text.empty()) return 0;
  if (!root_) throw std::runtime_error("Configuration file hasn't opened yet");
  ++count_;
  root_->value(paramName(count_), text);
  return count_;
}
