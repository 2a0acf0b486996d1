/*
 * Serves the SQL scripts from one constant table of files, filled at compile time from
 * sql_scripts.inc. The functions walk that table from top to bottom and pick rows by script
 * number, so the order of its rows is the order in which a script's files run. sqlScript and
 * sqlScriptBatches read joinsBatch the same way and must go on agreeing on where a batch begins.
 */
#include "installer/sql_scripts.h"

#include <set>
#include <stdexcept>

namespace Corvell {
namespace {

struct SqlScriptFile {
  int script;
  const char* name;
  bool joinsBatch;  // run in one batch with the file before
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
    // The GO is written when the next batch opens, so files A, B (joined) and C give A B GO C GO.
    if (found && !file.joinsBatch) text += "GO\n";
    found = true;
    text += file.text;
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  if (!found) throw std::out_of_range("No SQL script " + std::to_string(script));
  return text + "GO\n";
}

std::vector<std::string> sqlScriptFiles(int script) {
  std::vector<std::string> names;
  for (const SqlScriptFile& file : kFiles) {
    if (file.script == script) names.push_back(file.name);
  }
  return names;
}

std::vector<std::vector<std::string>> sqlScriptBatches(int script) {
  std::vector<std::vector<std::string>> batches;
  for (const SqlScriptFile& file : kFiles) {
    if (file.script != script) continue;
    if (batches.empty() || !file.joinsBatch) batches.emplace_back();
    batches.back().push_back(file.name);
  }
  return batches;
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
