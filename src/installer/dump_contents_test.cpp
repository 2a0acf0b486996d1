/*
 * Backs up a database filled with awkward names, reads the archive with readDumpContents and holds
 * the result against what pg_restore lists for the same file. Fields that the listing runs
 * together are then checked one by one on chosen entries. Last, shortened and altered copies of
 * the same bytes must raise std::runtime_error. The steps build on each other: the entries and the
 * end of the table of contents found by the first read serve the later checks.
 */
#include "installer/dump_contents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "installer/backup_restore_manager.h"
#include "installer/backup_support.h"
#include "platform/path_map.h"
#include "tests/support/corvell_testing.h"

namespace {

using corvell_testing::errorTexts;

std::vector<Corvell::DumpEntry> contentsOf(const std::string& bytes) {
  std::istringstream in(bytes);
  return Corvell::readDumpContents(in);
}

// An entry as `pg_restore -l` lists it.
std::string listed(const Corvell::DumpEntry& entry) {
  // An empty schema becomes "-" and line breaks become blanks, as in pg_restore's listing, so the
  // two texts can be compared whole.
  std::string line = std::to_string(entry.id) + "; " + entry.catalog + " " + entry.oid + " " + entry.kind + " " +
                     (entry.schema.empty() ? "-" : entry.schema) + " " + entry.name + " " + entry.owner;
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line + "\n";
}

// The installer's own backup of a vault holding names that `pg_restore -l`
// cannot set apart (blanks, a line break, a schema named as a kind, a role
// with a blank), read as pg_restore reads it, field by field.
TEST(DumpContents, ReadsTheEntriesAsPgRestoreDoesAndRefusesThemCutShort) {
  VAULT_REQUIRE_POSTGRES();
  auto& cluster = vault_test::PostgresCluster::shared();
  corvell_testing::useClusterAndServerRoot("dump.log");
  // The role must exist before the next script, which makes it an owner and grants to it.
  cluster.connect("postgres").runScript("CREATE ROLE \"a b\"");
  cluster.connect().runScript(
      "CREATE SCHEMA \"TABLE DATA\" AUTHORIZATION \"a b\"; CREATE TABLE \"TABLE DATA\".\"x vault\" (a int);"
      "ALTER TABLE \"TABLE DATA\".\"x vault\" OWNER TO \"a b\"; INSERT INTO \"TABLE DATA\".\"x vault\" VALUES (1);"
      "CREATE TABLE public.\"line\nbreak\" (a int); GRANT SELECT ON public.\"line\nbreak\" TO \"a b\";"
      "SELECT lo_from_bytea(0, 'large'); COMMENT ON DATABASE \"Vault\" IS 'commented'");
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  std::string dump;
  ASSERT_TRUE(platform::to_posix_path(Corvell::BackupRestoreManager::instance().databaseBackup, dump));
  std::ifstream file(dump, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  // The stream is kept here, not made by contentsOf, because its position after the read marks
  // where the table of contents ends.
  std::istringstream in(bytes);
  const std::vector<Corvell::DumpEntry> entries = Corvell::readDumpContents(in);
  const std::streamoff tocEnd = in.tellg();
  std::string read;
  for (const Corvell::DumpEntry& entry : entries) {
    // These three kinds are in the archive, but pg_restore does not list them.
    if (entry.kind != "ENCODING" && entry.kind != "STDSTRINGS" && entry.kind != "SEARCHPATH") read += listed(entry);
  }
  // Without --create the listing would leave out the database's own entry, which readDumpContents
  // returns.
  const Corvell::backup::EngineRun run =
      Corvell::backup::runEngineProgramCaptured("pg_restore", {"-l", "--create", dump}, dump);
  ASSERT_EQ(run.exitCode, 0u) << run.errors;
  std::string expected;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // Lines that start with ';' are the listing's heading, not entries.
    if (!line.empty() && line[0] != ';') expected += line + "\n";
  }
  EXPECT_EQ(read, expected);

  // What the line cannot tell: where the schema, name and owner end, and
  // what each entry depends on and runs.
  const auto find = [&](const std::string& kind, const std::string& name) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const Corvell::DumpEntry& entry) {
      return entry.kind == kind && entry.name == name;
    });
    // With no match the result has id 0 and empty texts, so a missing table shows up as a wrong
    // schema below.
    return found == entries.end() ? Corvell::DumpEntry() : *found;
  };
  const Corvell::DumpEntry table = find("TABLE", "x vault"), data = find("TABLE DATA", "x vault");
  EXPECT_EQ(table.schema, "TABLE DATA");
  EXPECT_EQ(table.owner, "a b");
  EXPECT_NE(table.definition.find("CREATE TABLE \"TABLE DATA\".\"x vault\""), std::string::npos) << table.definition;
  EXPECT_EQ(data.dependencies, std::vector<int>{table.id});
  const Corvell::DumpEntry grant = find("ACL", "TABLE \"line\nbreak\"");
  EXPECT_EQ(grant.owner, "vault");
  EXPECT_NE(grant.definition.find("TO \"a b\""), std::string::npos) << grant.definition;
  EXPECT_EQ(find("COMMENT", "DATABASE \"Vault\"").definition, "COMMENT ON DATABASE \"Vault\" IS 'commented';\n");
  EXPECT_EQ(find("BLOBS", "BLOBS").owner, "");

  // Cut anywhere in its table of contents, or of another format, it is refused.
  ASSERT_GT(tocEnd, 0);
  // The step keeps the loop to 400 cuts at most: a table of 8000 bytes is cut at 0, 21, 42 and so
  // on. The end itself is left out, since a cut there leaves the table whole.
  for (std::streamoff cut = 0; cut < tocEnd; cut += 1 + tocEnd / 400) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(contentsOf(bytes.substr(0, static_cast<std::size_t>(cut))), std::runtime_error);
  }
  const auto changed = [&](std::size_t at, char value) {
    std::string damaged = bytes;
    damaged[at] = value;
    return damaged;
  };
  // In turn: a wrong first letter, minor versions 16 and 11 just outside 12 to 15, an integer size
  // of 9 where 8 is the limit, and a format other than 1.
  for (const std::string& other : {changed(0, 'Q'), changed(6, 16), changed(6, 11), changed(8, 9), changed(10, 3)}) {
    EXPECT_THROW(contentsOf(other), std::runtime_error);
  }
}

}  // namespace
