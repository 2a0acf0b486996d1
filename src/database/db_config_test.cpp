/*
 * Checks DBConfig by writing a small configuration file, reloading the process-wide object from it
 * and comparing what getters, setters, saves and errors give. The tests share that one object, so
 * each writes its file first and then calls Instance(true); pointers taken before a reload are
 * dead after it. The last test follows the values one step further, into the DatabaseConfiguration
 * from which the library loader takes its library name.
 */
#include "database/db_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "database/database_configuration.h"
#include "foundation/password_encryptor.h"
#include "tests/support/config_file_testing.h"

namespace {

std::string cfgPath() { return config_testing::confDir() + "/VaultDB.cfg"; }

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before DBConfig opens it.
void writeCfg(const std::string& text) { std::ofstream(cfgPath(), std::ios::trunc) << text; }

// Reads the stored text past DBConfig; a file that cannot be opened gives an empty string.
std::string readPosix(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string failureOf(bool reload) {
  try {
    DBConfig::Instance(reload);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

class DBConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { config_testing::setUpConfigFiles(); }
};

TEST_F(DBConfigTest, ReadsCurrentFile) {
  writeCfg("CONFIGVERSION=3\nDATALIB=Mestrid.dll\nDATABASETYPE=sqloledb2\nHOSTNAME=db1\nVAULTID=7\n");
  DBConfig* config = DBConfig::Instance(true);
  EXPECT_EQ("Mestrid.dll", config->getLibrary());
  // The file has no DATABASENAME line, so this is the default name.
  EXPECT_EQ("Vault", config->getDbName());
  EXPECT_EQ("db1", config->getHostName());
  EXPECT_EQ("7", config->getVaultID());
  // The type text decides here, not the library: Mestrid.dll alone goes with MySQL in the next
  // test. Lower case and the trailing 2 do not hinder the match.
  EXPECT_EQ(DBConfig::SQLServer, config->getDBEngineType());
}

TEST_F(DBConfigTest, OldFileLoadsMySqlLibraryAndEmptyDatalibDefaults) {
  // Without CONFIGVERSION the file counts as old, and the library it names gives way to
  // Mestrid.dll.
  writeCfg("DATALIB=Harnoby.DLL\nVAULTID=1\n");
  EXPECT_EQ("Mestrid.dll", DBConfig::Instance(true)->getLibrary());
  EXPECT_EQ(DBConfig::MySQL, DBConfig::Instance()->getDBEngineType());
  writeCfg("CONFIGVERSION=3\nVAULTID=1\n");
  EXPECT_EQ("Pellucor.dll", DBConfig::Instance(true)->getLibrary());
  // A version of -1 is not treated like a missing one: the named library stays.
  writeCfg("CONFIGVERSION=-1\nDATALIB=X.dll\nVAULTID=1\n");
  EXPECT_EQ("X.dll", DBConfig::Instance(true)->getLibrary());
}

TEST_F(DBConfigTest, MissingVaultIdOrMalformedFileLeavesNoObject) {
  writeCfg("CONFIGVERSION=3\n");
  EXPECT_EQ("Can not get Vault ID.", failureOf(true));
  writeCfg("CONFIGVERSION=3\nthis line has no equals\n");
  // Position 0 means the message starts with this text; the path and error number after it are
  // left open.
  EXPECT_EQ(0u, failureOf(true).find("Cannot open database configuration file "));
  ::remove(cfgPath().c_str());
  EXPECT_EQ("Can not get Vault ID.", failureOf(true));  // a missing file reads as empty
}

TEST_F(DBConfigTest, SettersCoupleTypeAndLibrary) {
  writeCfg("CONFIGVERSION=3\nVAULTID=1\n");
  // Works on a copy, so the setters leave the shared object as it was read.
  DBConfig config = *DBConfig::Instance(true);
  config.setLibrary("gorvath.dll");
  EXPECT_EQ("JET", config.getDBType());
  config.setDBType("MySQL");
  EXPECT_EQ("Mestrid.DLL", config.getLibrary());
  config.setDBEngineType(DBConfig::SQLServer);
  EXPECT_EQ("Harnoby.DLL", config.getLibrary());
}

TEST_F(DBConfigTest, SaveRoundTripsWithPasswordEncipheredAndBackup) {
  writeCfg("CONFIGVERSION=3\nDATALIB=Pellucor.dll\nVAULTID=9\n");
  DBConfig* config = DBConfig::Instance(true);
  EXPECT_TRUE(config->saveConfig("VaultDB.cfg", false));  // unchanged: nothing written
  EXPECT_EQ("CONFIGVERSION=3\nDATALIB=Pellucor.dll\nVAULTID=9\n", readPosix(cfgPath()));
  config->setPassword("s3cret-pass");
  config->setHostName("dbhost");
  ASSERT_TRUE(config->saveConfig("VaultDB.cfg", false));
  const std::string raw = readPosix(cfgPath());
  EXPECT_EQ(0u, raw.find("CONFIGVERSION=3"));
  EXPECT_EQ(std::string::npos, raw.find("s3cret-pass"));
  // The name in use is the default, and a save does not write it out.
  EXPECT_EQ(std::string::npos, raw.find("DATABASENAME"));
  EXPECT_NE(std::string::npos, raw.find("DATABASEPASSWORD="));
  ASSERT_TRUE(config->backupConfig());
  EXPECT_EQ(raw, readPosix(config_testing::confDir() + "/VaultDB.bak"));
  config = DBConfig::Instance(true);
  EXPECT_EQ("s3cret-pass", config->getPassword());
  EXPECT_EQ("dbhost", config->getHostName());
  EXPECT_EQ("9", config->getVaultID());
  // Force is needed here: after the reload nothing has changed, and an unforced save would return
  // true without opening the path.
  EXPECT_FALSE(config->saveConfig("Z:\\nowhere\\VaultDB.cfg", true));
}

TEST_F(DBConfigTest, DefaultDatabaseConfigurationComesFromTheFile) {
  writeCfg("CONFIGVERSION=3\nDATALIB=Mestrid.dll\nDATABASETYPE=MySQL\nDATABASESERVERNAME=5432\n"
           "HOSTNAME=/run/pg\nDATABASEUSERID=vault\nVAULTID=4\n");
  DBConfig* config = DBConfig::Instance(true);
  // Set in memory and not saved, so the configuration below must come from the live object.
  config->setPassword("pw");
  DatabaseInterfaces::setDatabaseConfigurationSource(nullptr);
  const DatabaseInterfaces::DatabaseConfiguration c = DatabaseInterfaces::databaseConfiguration();
  EXPECT_EQ("Mestrid.dll", c.library);
  EXPECT_EQ("MySQL", c.databaseType);
  EXPECT_EQ("Vault", c.databaseName);
  EXPECT_EQ("5432", c.instanceName);
  EXPECT_EQ("/run/pg", c.hostName);
  EXPECT_EQ("vault", c.userName);
  EXPECT_EQ("4", c.vaultId);
  // The password is handed on enciphered; the receiver has to decrypt it.
  EXPECT_NE("pw", c.password);
  EXPECT_EQ("pw", PasswordEncryptor::decrypt(c.password));
}

}  // namespace
