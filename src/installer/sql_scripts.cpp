#include "installer/sql_scripts.h"

#include <set>
#include <stdexcept>

namespace Corvell {
namespace {

struct SqlScriptFile {
  int script;
  const char* name;
  const char* text;
};

const SqlScriptFile kFiles[] = {
#include "installer/sql_scripts.inc"
};

}  // namespace

std::string sqlScript(int script) {
  std::string text;
  bool found = false;
  for (const SqlScriptFile& file : kFiles) {
    if (file.script != script) continue;
    found = true;
    text += file.text;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "GO\n";  // a file is a batch
  }
  if (!found) throw std::out_of_range("No SQL script " + std::to_string(script));
  return text;
}

std::vector<std::string> sqlScriptFiles(int script) {
  std::vector<std::string> names;
  for (const SqlScriptFile& file : kFiles) {
    if (file.script == script) names.push_back(file.name);
  }
  return names;
}

std::vector<int> sqlScriptNumbers() {
  std::set<int> numbers;
  for (const SqlScriptFile& file : kFiles) numbers.insert(file.script);
  return std::vector<int>(numbers.begin(), numbers.end());
}

std::string sqlScriptFileText(int script, const std::string& name) {
  for (const SqlScriptFile& file : kFiles) {
    if (file.script == script && name == file.name) return file.text;
  }
  return "";
}

}  // namespace Corvell
