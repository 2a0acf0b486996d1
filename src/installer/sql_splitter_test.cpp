// The batch splitter of the SQL runner: getNextSqlStatement and the batch
// loop of executeSQLfromString, without a database.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/db_configurator.h"
#include "installer/dll_error.h"
#include "installer/sql_scripts.h"
#include "installer/unexpected_error.h"

namespace {

using Corvell::DBConfigurator;

// Collects what forEachSqlBatch hands on, in order, so a case compares the batches that would run
// as one list; an empty list means that nothing would be run.
std::vector<std::string> batchesOf(const std::string& script) {
  std::vector<std::string> batches;
  DBConfigurator::forEachSqlBatch(script, [&](const std::string& batch) { batches.push_back(batch); });
  return batches;
}

TEST(SqlSplitter, TakesBatchesAsTheRunnerRunsThem) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> batches;
  };
  // In CATEGORY the capitals GO count as a separator: the character before them (E) is dropped, as
  // the line end before a GO line would be, and the one after them (R) is skipped, which leaves
  // SELECT CAT and Y FROM t. In the first case the same two steps leave A with its carriage
  // return, and the second batch opens with the line feed: spaces are trimmed, but these are kept.
  const std::vector<Case> cases = {
      {"two one-letter statements with CR LF", "A\r\nGO\r\nB\r\nGO\r\n", {"A\r", "\nB\r"}},
      {"no separator runs nothing", "CREATE TABLE t (a int);\n", {}},
      {"text after the last separator is never run", "SELECT 1\nGO\nSELECT 2\n", {"SELECT 1"}},
      {"GOTO does not split", "IF x GOTO done\nSELECT 1\nGO\n", {"IF x GOTO done\nSELECT 1"}},
      {"GO in a capitalised word does", "SELECT CATEGORY FROM t\nGO\n", {"SELECT CAT", "Y FROM t"}},
      {"lower-case go does not", "SELECT 1 -- go on\nGO\n", {"SELECT 1 -- go on"}},
      {"a separator in the last three characters", "SELECT 1\nGOT", {"SELECT 1"}},
      {"a separator at the very end", "SELECT 1\nGO", {"SELECT 1"}},
      {"blanks trimmed, one character skipped", "  SELECT 1  \nGO\nx\nGO\n", {"SELECT 1"}},
      {"a lone character between separators is skipped", "X\nGO\n", {}},
      {"an empty batch does not end the script", "SELECT 1\nGO\nGO\nSELECT 2\nGO\n", {"SELECT 1", "SELECT 2"}},
      {"a separator at the start", "GO\nSELECT 1\nGO\n", {"SELECT 1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(batchesOf(c.script), c.batches) << c.what;
}

TEST(SqlSplitter, PositionStaysWithoutASeparatorAndPassesIt) {
  std::size_t position = 0;
  EXPECT_EQ(DBConfigurator::getNextSqlStatement("no separator here", position), "");
  EXPECT_EQ(position, 0u);
  const std::string script = "A\r\nGO\r\nB";
  EXPECT_EQ(DBConfigurator::getNextSqlStatement(script, position), "A\r");
  // G stands at index 3 and O at 4, so 5 is just past the separator. The next search finds none
  // and leaves 5 as it is, which is how a caller tells the end from an empty batch.
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(DBConfigurator::getNextSqlStatement(script, position), "");
  EXPECT_EQ(position, 5u);
  position = script.size() + 3;  // past the end: nothing, nothing read
  EXPECT_EQ(DBConfigurator::getNextSqlStatement(script, position), "");
  EXPECT_EQ(position, script.size() + 3);
}

TEST(SqlSplitter, EveryEmbeddedScriptSplitsIntoExactlyItsBatches) {
  const std::vector<int> numbers = Corvell::sqlScriptNumbers();
  ASSERT_FALSE(numbers.empty());
  for (int number : numbers) {
    SCOPED_TRACE(number);
    const std::string script = Corvell::sqlScript(number);
    std::vector<std::string> batches;
    std::size_t position = 0;
    // An unmoved position ends the loop, not an empty text, since an empty batch also answers an
    // empty text. The step past the separator skips the line end after GO; without it a later
    // batch would start with a line feed and differ from the joined text.
    for (;;) {
      const std::size_t before = position;
      std::string batch = DBConfigurator::getNextSqlStatement(script, position);
      if (position == before) break;
      batches.push_back(batch);
      ++position;
    }
    // The expected batches are rebuilt from the named files, with a line end put after a file that
    // has none before the next is joined to it.
    std::vector<std::string> joined;
    for (const std::vector<std::string>& names : Corvell::sqlScriptBatches(number)) {
      std::string text;
      for (const std::string& name : names) {
        text += Corvell::sqlScriptFileText(number, name);
        if (!text.empty() && text.back() != '\n') text += '\n';
      }
      if (!text.empty()) text.pop_back();  // the line end before "GO"
      joined.push_back(text);
    }
    EXPECT_EQ(batches, joined);
    EXPECT_EQ(position, script.size());  // the last "GO" line ends the script
  }
}

TEST(SqlSplitter, EmptyScriptIsRefused) {
  // The error list is shared by the whole process, so it is emptied first for the count of one to
  // hold. rfind from 0 tests a prefix; what follows in the text is left open.
  Corvell::g_DLLErrors.clear();
  DBConfigurator configurator;
  EXPECT_THROW(configurator.executeSQLfromString("", "Vault"), Corvell::unexpected_error);
  ASSERT_EQ(Corvell::g_DLLErrors.texts().size(), 1u);
  EXPECT_EQ(Corvell::g_DLLErrors.texts()[0].rfind("Invalid empty sql statement", 0), 0u);
}

TEST(SqlSplitter, UnknownResourceIsNotFound) {
  Corvell::g_DLLErrors.clear();
  DBConfigurator configurator;
  EXPECT_THROW(configurator.executeSQLfromResource(9999, "Vault"), Corvell::unexpected_error);
  ASSERT_EQ(Corvell::g_DLLErrors.texts().size(), 1u);
  EXPECT_EQ(Corvell::g_DLLErrors.texts()[0].rfind("Could not find SQL command(s) resource", 0), 0u);
}

TEST(SqlRunnerText, ConnectionStringsKeepTheirForm) {
  const std::string base = DBConfigurator::baseConnectionString(".\\VUVADE_DE");
  EXPECT_EQ(base, "Data Source=.\\VUVADE_DE;Integrated Security=SSPI;Pooling=false;");
  EXPECT_EQ(DBConfigurator::getConnectionStringWithCatalogName(base, nullptr), base + "Initial catalog=Vault;");
  EXPECT_EQ(DBConfigurator::getConnectionStringWithCatalogName(base, "master"), base + "Initial catalog=master;");
  // A name that would add a pair is quoted, so it stays one value.
  EXPECT_EQ(DBConfigurator::getConnectionStringWithCatalogName(base, "x;Data Source=y"),
            base + "Initial catalog=\"x;Data Source=y\";");
}

}  // namespace
