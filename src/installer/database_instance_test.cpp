/*
 * Checks the instance records by a full write, lookup and delete cycle, and the data source
 * parsing by a table of inputs. The remaining tests cover the SQL client's side: quoting and
 * parsing connection strings, and mapping server errors to numeric classes. The first test goes
 * through the registry functions themselves, so it needs a registry it can write to.
 */
#include "installer/database_instance.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/os_services.h"
#include "installer/sql_client.h"

namespace {

using Corvell::DatabaseInstanceRecord;

TEST(DatabaseInstance, RecordedFoundAndForgotten) {
  // Holds only when no earlier run has left a record under this name.
  EXPECT_FALSE(Corvell::findDatabaseInstance("VUVADE_DE"));
  DatabaseInstanceRecord record;
  record.socketDirectory = "/run/vault/pg";
  record.port = 65000;
  record.administrativeRole = "vaultadmin";
  Corvell::recordDatabaseInstance("VUVADE_DE", record);
  // Written in upper case and looked up in lower case, to pin down that names ignore case.
  const auto found = Corvell::findDatabaseInstance("vuvade_de");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->socketDirectory, "/run/vault/pg");
  // 65000 fills two bytes, both with the top bit set, so a sign or byte order mistake in the port
  // would show.
  EXPECT_EQ(found->port, 65000u);
  EXPECT_EQ(found->administrativeRole, "vaultadmin");
  EXPECT_TRUE(Corvell::forgetDatabaseInstance("VUVADE_DE"));
  EXPECT_FALSE(Corvell::findDatabaseInstance("VUVADE_DE"));
  EXPECT_FALSE(Corvell::forgetDatabaseInstance("VUVADE_DE"));
  // The same bad name must throw when recorded but merely find nothing when looked up.
  for (const char* bad : {"", "..", "a\\b", "a/b"}) {
    EXPECT_THROW(Corvell::recordDatabaseInstance(bad, record), std::runtime_error) << bad;
    EXPECT_FALSE(Corvell::findDatabaseInstance(bad)) << bad;
  }
}

TEST(DatabaseInstance, DataSourcesOfThisComputer) {
  char node[256] = {};
  sys_getnodename(node, sizeof node);
  // Asks the system for the name, so the computer cases hold on whichever machine runs the test.
  const std::string computer = node;
  struct Case {
    std::string dataSource;
    std::string instance;
  };
  for (const Case& c :
       {Case{".\\VUVADE_DE", "VUVADE_DE"}, Case{"(local)\\VUVADE_DE", "VUVADE_DE"}, Case{"localhost\\X", "X"},
        Case{" .\\X ", "X"}, Case{computer + "\\X", "X"}, Case{".", "MSSQLSERVER"}, Case{"(LOCAL)", "MSSQLSERVER"},
        Case{computer, "MSSQLSERVER"}, Case{"otherhost\\X", ""}, Case{"otherhost", ""}, Case{"", ""}, Case{".\\", ""},
        Case{".\\a\\b", ""}, Case{".\\..", ""}}) {
    EXPECT_EQ(Corvell::instanceOfDataSource(c.dataSource), c.instance) << "'" << c.dataSource << "'";
  }
}

TEST(SqlConnectionString, ValuesStayValues) {
  EXPECT_EQ(Sql::connectionStringValue(".\\VUVADE_DE"), ".\\VUVADE_DE");
  // The semicolon would otherwise end the value and start a second "Initial catalog" pair, so the
  // whole value is quoted.
  EXPECT_EQ(Sql::connectionStringValue("a;Initial catalog=x"), "\"a;Initial catalog=x\"");
  EXPECT_EQ(Sql::connectionStringValue("say \"hi\""), "\"say \"\"hi\"\"\"");
  // Expects names in lower case, blanks around an unquoted value dropped, doubled quotes reduced
  // to one, and "junk", which has no equals sign, left out. The semicolon inside quotes must not
  // split the first value.
  const auto pairs = Sql::parseConnectionString(
      "Data Source=\"a;Initial catalog=x\";Integrated Security=SSPI; Pooling = false ;Initial catalog='it''s';"
      "junk;User ID=\"say \"\"hi\"\"\"");
  const std::vector<std::pair<std::string, std::string>> expected = {{"data source", "a;Initial catalog=x"},
                                                                     {"integrated security", "SSPI"},
                                                                     {"pooling", "false"},
                                                                     {"initial catalog", "it's"},
                                                                     {"user id", "say \"hi\""}};
  EXPECT_EQ(pairs, expected);
}

TEST(SqlError, ClassesOfServerFailures) {
  struct Case {
    const char* sqlState;
    const char* severity;
    int errorClass;
  };
  // The severity counts as well as the state: 57P01 is class 19 as ERROR but 20 as FATAL, and
  // XX000 rises from 21 to 22 as PANIC.
  for (const Case& c :
       {Case{"42601", "ERROR", 16}, Case{"23505", "ERROR", 16}, Case{"57014", "ERROR", 16}, Case{"40P01", "ERROR", 16},
        Case{"53100", "ERROR", 17}, Case{"58030", "ERROR", 18}, Case{"57P01", "ERROR", 19}, Case{"08006", "ERROR", 20},
        Case{"XX000", "ERROR", 21}, Case{"57P01", "FATAL", 20}, Case{"XX000", "PANIC", 22}}) {
    EXPECT_EQ(Sql::errorClassOf(c.sqlState, c.severity), c.errorClass) << c.sqlState << " " << c.severity;
  }
}

}  // namespace
