/*
 * Tests the configuration-file exports against real files, looking at bytes, permissions, return
 * codes, the error list and the log. The fixture gives each test the configuration folder without
 * a VaultDB.cfg and clears simulated disk failures afterwards. The exports are given Windows paths
 * such as "C:\conf\VaultDB.cfg", while the checks read the same files by their POSIX paths. The
 * save of VaultDB.cfg is also cut off at successive steps, killed and run from several processes,
 * and each time the old file or a whole new one must be found.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "foundation/password_encryptor.h"
#include "installer/agent_info_config.h"
#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "installer/install_config.h"
#include "platform/power_loss.h"
#include "platform/system_info.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/forked_child.h"

namespace {

namespace power_loss = platform::power_loss;
using corvell_testing::allChildrenSucceed;
using corvell_testing::modeOf;
std::string errors() { return corvell_testing::errorTexts(); }

// Repeats the limit of 15 characters that the installer applies, so that expected lines also match
// on a machine with a longer name.
std::string computer() {
  char name[MAX_PATH + 1];
  DWORD size = sizeof name;
  EXPECT_TRUE(GetComputerNameA(name, &size));
  return std::string(name, size).substr(0, 15);
}

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    config_testing::setUpConfigFiles();
    corvell_testing::useInstallationLog("config.log");
    vaultDb_ = config_testing::confDir() + "/VaultDB.cfg";
    ::unlink(vaultDb_.c_str());
  }
  // The simulated failures are state of the whole process, and one left set would reach the next
  // test.
  void TearDown() override { power_loss::reset(); }
  std::string log() { return corvell_testing::installationLog("config.log"); }

  // The file's lines, each checked to end in CR LF.
  std::vector<std::string> lines(const std::string& path) {
    const std::string text = vault_test::file_contents(path);
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each round takes the text up to the next CR LF and moves past both characters: for
    // "a\r\nb\r\n" `start` goes 0, 3, 6.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      out.push_back(text.substr(start, end - start));
    }
    // `start` equals the size just when the text ends in CR LF; a last line without it would
    // otherwise be dropped unnoticed.
    EXPECT_EQ(start, text.size()) << "a line without CR LF";
    return out;
  }
  std::string vaultDb_;
};

// Checks a complete VaultDB.cfg line by line. The ID differs from save to save and the cipher text
// is judged by decrypting it, so those two lines are not compared with fixed text.
void expectVaultDbShape(const std::vector<std::string>& lines, const std::string& password) {
  // The count is asserted first, because the lines are indexed below and a short file would be
  // read out of bounds.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "CONFIGVERSION=3");
  EXPECT_EQ(lines[1], "DATALIB=Harnoby.DLL");
  EXPECT_EQ(lines[2], "DATABASESERVERNAME=" + computer() + "\\VUVADE_DE");
  EXPECT_EQ(lines[3], "DATABASETYPE=sqloledb");
  EXPECT_EQ(lines[4], "DATABASEUSERID=sa");
  ASSERT_EQ(lines[5].rfind("DATABASEPASSWORD=", 0), 0u);
  // 17 is the length of "DATABASEPASSWORD=".
  const std::string cipher = lines[5].substr(17);
  // 256 upper-case hexadecimal digits stand for 128 bytes, whatever the length of the password.
  EXPECT_TRUE(std::regex_match(cipher, std::regex("[0-9A-F]{256}"))) << cipher;
  EXPECT_EQ(PasswordEncryptor::decrypt(cipher), password);
  EXPECT_EQ(lines[6], "HOSTNAME=" + computer());
  // The ID is a number from 1 to 9999 without leading zeros, followed by three two-digit fields of
  // at most 23, 59 and 59. For example 12093005 splits into 12, 09, 30 and 05.
  EXPECT_TRUE(std::regex_match(lines[7], std::regex("VAULTID=([1-9][0-9]{0,3})([01][0-9]|2[0-3])[0-5][0-9][0-5][0-9]")))
      << lines[7];
}

TEST_F(ConfigFiles, VaultDatabaseFileBytesModeAndId) {
  vault_test::write_file(vaultDb_, "old");
  ::chmod(vaultDb_.c_str(), 0644);  // a file open to all is closed by the save
  ASSERT_EQ(CreateConfigFile("s3cret pass"), 0);
  expectVaultDbShape(lines(vaultDb_), "s3cret pass");
  // The plain password must not occur anywhere in the file, not just on its own line.
  EXPECT_EQ(vault_test::file_contents(vaultDb_).find("s3cret"), std::string::npos);
  EXPECT_EQ(modeOf(vaultDb_), 0640u);
  EXPECT_EQ(config_testing::temporariesIn(config_testing::confDir()), 0);

  int id = 0;
  // This path names the same file as vaultDb_, so the ID read back must be the one just written.
  ASSERT_EQ(GetVaultID("C:\\conf\\VaultDB.cfg", &id), 0);
  EXPECT_EQ("VAULTID=" + std::to_string(id), lines(vaultDb_)[7]);
  EXPECT_NE(log().find("GetVaultID : " + std::to_string(id)), std::string::npos);
}

TEST_F(ConfigFiles, VaultDatabaseFileRefusals) {
  // Known contents, to show at the end that no refused call replaced the file.
  vault_test::write_file(vaultDb_, "kept");
  // The cast gives both elements one type, which the braced list needs in order to be deduced.
  for (const char* password : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(CreateConfigFile(password), static_cast<int>(0x80070057u));
    // The same value as 0x80070057, read as a signed number. errorTexts() ends each entry with
    // "|", so the comparison also shows that there is just one.
    EXPECT_EQ(errors(), "Invalid parameters supplied to CreateConfigFile, error code: -2147024809|");
  }
  EXPECT_EQ(CreateConfigFile(std::string(200, 'p').c_str()), -1);  // more than the cipher's buffer holds
  EXPECT_EQ(errors(), "Failed to create vault configuration file|");
  // Makes the disk sync fail, so that the error arises after the new file was created and the
  // message is the one for writing.
  power_loss::fail_file_syncs(EIO, 1);
  EXPECT_NE(CreateConfigFile("pw"), 0);
  EXPECT_EQ(errors().rfind("Failed to write configuration file", 0), 0u) << errors();
  EXPECT_EQ(vault_test::file_contents(vaultDb_), "kept");

  int id = 0;
  EXPECT_EQ(GetVaultID(nullptr, &id), static_cast<int>(0x80070057u));
  EXPECT_EQ(GetVaultID("C:\\conf\\missing.cfg", &id), -1);
  EXPECT_NE(errors().find("Failed to get vault id|"), std::string::npos) << errors();
  vault_test::write_file(config_testing::confDir() + "/bad.cfg",
                         "DATABASESERVERNAME=x\r\nDATABASETYPE=y\r\nVAULTID=12ab\r\n");
  // The number stops at "a", so the value is refused instead of being read as 12.
  EXPECT_EQ(GetVaultID("C:\\conf\\bad.cfg", &id), -1);
  EXPECT_NE(errors().find("Failed to get vault id|"), std::string::npos) << errors();
}

// Repeats the save with the power cut one step later each time, until a save completes before the
// cut. After every cut the file must be the old one or a whole new one, with mode 0640 in both
// cases.
TEST_F(ConfigFiles, PowerCutAtEachStepOfTheVaultDatabaseFile) {
  for (int steps = 0;; ++steps) {
    SCOPED_TRACE(steps);
    // Each round starts from the old file again, since the round before may have replaced it.
    vault_test::write_file(vaultDb_, "old\r\n");
    ::chmod(vaultDb_.c_str(), 0640);
    power_loss::start(steps);
    const int result = CreateConfigFile("pw");
    // Either fewer steps were taken than allowed, or the call succeeded: in both cases a later cut
    // would show nothing new.
    const bool finished = power_loss::steps_taken() < steps || result == 0;
    power_loss::cut();
    const std::string now = vault_test::file_contents(vaultDb_);
    // The old contents are accepted just when the call reported a failure. A reported success must
    // have survived the cut, and a failure may still leave the new file if that is whole.
    if (result != 0 && now == "old\r\n") {
      EXPECT_EQ(modeOf(vaultDb_), 0640u);
    } else {
      expectVaultDbShape(lines(vaultDb_), "pw");
      EXPECT_EQ(modeOf(vaultDb_), 0640u);
    }
    if (finished) break;
    // Ends the loop with a failure if the save never completes, instead of running on forever.
    ASSERT_LT(steps, 60);
  }
}

// Here the writer itself dies at a named step, where the test above simulates the loss of unsynced
// data.
TEST_F(ConfigFiles, AWriterKilledAtAnyStepLeavesOldOrNew) {
  for (const char* step : {"write", "flush", "rename", "done"}) {
    SCOPED_TRACE(step);
    vault_test::write_file(vaultDb_, "old\r\n");
    ::chmod(vaultDb_.c_str(), 0640);
    EXPECT_TRUE(config_testing::killSaveAt(step, 1, [] { CreateConfigFile("pw"); }));
    // Either version is allowed at any step; a mixture of the two would fail the shape check.
    if (vault_test::file_contents(vaultDb_) != "old\r\n") expectVaultDbShape(lines(vaultDb_), "pw");
    EXPECT_EQ(modeOf(vaultDb_), 0640u);
    // A killed writer cannot remove its own temporary file, so this save has to succeed beside it
    // and leave none behind.
    ASSERT_EQ(CreateConfigFile("pw"), 0);  // the next save clears what the dead one left
    EXPECT_EQ(config_testing::temporariesIn(config_testing::confDir()), 0);
  }
}

// Three processes save 15 times each, 45 saves in all on one path. They use the same password, so
// the file passes whichever save came last, provided that it is whole.
TEST_F(ConfigFiles, SeveralProcessesWritingLeaveOneWholeFile) {
  EXPECT_TRUE(allChildrenSucceed(3, [] {
    for (int n = 0; n < 15; ++n) {
      // A non-zero result marks the child as failed, so every single save has to succeed despite
      // the others.
      if (CreateConfigFile("pw") != 0) return 1;
    }
    return 0;
  }));
  expectVaultDbShape(lines(vaultDb_), "pw");
  EXPECT_EQ(modeOf(vaultDb_), 0640u);
}

// ---- AgentInfo.cfg ----

const char kDefaults[] =
    "CONFIG_VERSION=1\r\nORACLE_8I_SOLARIS=ORACLE\r\nSQLSERVER_70=SQL_SERVER\r\nVAULT=VBA\r\nVMWARE=VMWR\r\n"
    "VSPHERE=ESXFarm\r\n";

// Covers the three states of the file: missing, of the supported version, and of another version
// or none.
TEST_F(ConfigFiles, AgentInfoDefaultsAndVersions) {
  const std::string file = config_testing::confDir() + "/AgentInfo.cfg";
  {
    Corvell::AgentInfoConfig config("C:\\conf\\AgentInfo.cfg");  // missing: made with the defaults
    EXPECT_EQ(vault_test::file_contents(file), kDefaults);
    EXPECT_EQ(config.getVersion(), 1u);
    std::string type = "VSPHERE";
    config.reMapValue(type);
    EXPECT_EQ(type, "ESXFarm");
    // A type without a mapping is left as it was.
    type = "UNKNOWN";
    config.reMapValue(type);
    EXPECT_EQ(type, "UNKNOWN");
    type = "CONFIG_VERSION";  // the version is no mapping
    config.reMapValue(type);
    EXPECT_EQ(type, "CONFIG_VERSION");
  }
  // With the supported version the file's mapping wins over the default, which for VAULT would be
  // "VBA".
  vault_test::write_file(file, "CONFIG_VERSION=1\r\nVAULT=OTHER\r\n");
  {
    Corvell::AgentInfoConfig config("C:\\conf\\AgentInfo.cfg");
    std::string type = "VAULT";
    config.reMapValue(type);
    EXPECT_EQ(type, "OTHER");
  }
  // A different version and a missing version line are treated alike: the defaults apply and the
  // file is not rewritten.
  for (const char* content : {"CONFIG_VERSION=2\r\nVAULT=OTHER\r\n", "VAULT=OTHER\r\n"}) {
    vault_test::write_file(file, content);
    Corvell::AgentInfoConfig config("C:\\conf\\AgentInfo.cfg");
    std::string type = "VAULT";
    config.reMapValue(type);
    EXPECT_EQ(type, "VBA") << content;  // the defaults stay in force
    EXPECT_EQ(vault_test::file_contents(file), content);
    // The constructor accepts such a file without raising, but an explicit load() reports it.
    EXPECT_THROW(config.load(), std::runtime_error);
  }
  EXPECT_EQ(Corvell::AgentInfoConfig::getFileName(), std::string("AgentInfo.cfg"));
  EXPECT_STREQ(Corvell::AgentInfoConfig::CONF_VERSION_KEY, "CONFIG_VERSION");
}

TEST_F(ConfigFiles, UpdateConfigFilesRegeneratesTheFolder) {
  vault_test::make_dirs(vault_test::root() + "/drives/c/other");
  const std::string file = vault_test::root() + "/drives/c/other/AgentInfo.cfg";
  // The constructor alone would keep a file of this version, so the result shows that
  // UpdateConfigFiles writes the defaults regardless.
  vault_test::write_file(file, "CONFIG_VERSION=2\r\nVAULT=OTHER\r\n");
  EXPECT_EQ(UpdateConfigFiles("C:\\other"), 1);
  EXPECT_EQ(vault_test::file_contents(file), kDefaults);
  // The final backslash must not be doubled in the path, and replacing an existing file with the
  // same contents must work too.
  EXPECT_EQ(UpdateConfigFiles("C:\\other\\"), 1);  // again in the same process
  EXPECT_EQ(vault_test::file_contents(file), kDefaults);
  EXPECT_NE(log().find("Updated C:\\other\\AgentInfo.cfg"), std::string::npos);
  // The folder is not created when it is missing; the call fails and lists its general message
  // first.
  EXPECT_EQ(UpdateConfigFiles("C:\\missing"), -1);
  EXPECT_EQ(errors().rfind("Failed to Update Config Files|", 0), 0u) << errors();
}

// ---- Install.config ----

TEST_F(ConfigFiles, GetConfigValue) {
  const std::string folder = vault_test::root() + "/drives/c/Install";
  // DataFolder occurs twice to show that the first entry wins. The values of 259 and 300
  // characters lie at and beyond the longest that is accepted.
  vault_test::write_file(folder + "/Install.config",
                         "<?xml version=\"1.0\"?>\n<InstallerConfiguration><configData><Attributes>"
                         "<Entry key=\"DataFolder\" value=\"D:\\Vault\"/>"
                         "<Entry key=\"DataFolder\" value=\"second\"/>"
                         "<Entry key=\"Long\" value=\"" +
                             std::string(300, 'x') +
                             "\"/>"
                             "<Entry key=\"Fits\" value=\"" +
                             std::string(259, 'y') +
                             "\"/>"
                             "</Attributes></configData></InstallerConfiguration>\n");
  struct Case {
    const char* name;
    const char* value;  // null: not found, buffer untouched
  };
  // Names are case-sensitive, so "datafolder" is not found. "D:\Vault" is the value of an entry
  // and must not match as a name.
  const Case cases[] = {{"DataFolder", "D:\\Vault"}, {"datafolder", nullptr}, {"D:\\Vault", nullptr}, {"x", nullptr}};
  for (const Case& c : cases) {
    // The marker shows whether the call wrote to the buffer, since the result is 0 whether or not
    // the name is found.
    char value[400] = "untouched";
    EXPECT_EQ(GetConfigValue("C:\\Install", c.name, value), 0) << c.name;
    EXPECT_STREQ(value, c.value ? c.value : "untouched");
  }
  char value[400] = "untouched";
  EXPECT_EQ(GetConfigValue("C:\\Install\\", "Fits", value), 0);
  EXPECT_EQ(std::string(value), std::string(259, 'y'));
  // The call before filled the buffer, so the marker is put back for the refusals that follow.
  std::strcpy(value, "untouched");
  EXPECT_EQ(GetConfigValue("C:\\Install", "Long", value), -1);
  EXPECT_STREQ(value, "untouched");
  EXPECT_EQ(GetConfigValue("C:\\Nowhere", "DataFolder", value), 0);
  EXPECT_STREQ(value, "untouched");
  EXPECT_NE(log().find("Config file C:\\Nowhere\\Install.config not found."), std::string::npos);
  EXPECT_NE(log().find("value is D:\\Vault for DataFolder."), std::string::npos);
}

// The caller gets every value; the log, which others may read, no secret.
TEST_F(ConfigFiles, GetConfigValueLogsNoSecret) {
  struct Case {
    const char* name;
    bool secret;
  };
  // Mixes upper and lower case, underscores and words inside longer names, such as "keyfile", to
  // show that a secret is recognised by part of its name. The last two are ordinary settings that
  // must stay readable in the log.
  const Case cases[] = {{"DatabasePassword", true}, {"SA_PASSWORD", true}, {"LicenseKey", true}, {"keyfile", true},
                        {"ClientSecret", true},     {"SAPWD", true},       {"Pwd", true},        {"Passwd", true},
                        {"PassPhrase", true},       {"Credential", true},  {"Token", true},      {"DataFolder", false},
                        {"InstallType", false}};
  std::string entries;
  // Each value contains its own name, as in "v-Token-9", so the search of the log further down
  // cannot hit another entry's value.
  for (const Case& c : cases) entries += std::string("<Entry key=\"") + c.name + "\" value=\"v-" + c.name + "-9\"/>";
  vault_test::write_file(vault_test::root() + "/drives/c/Install/Install.config",
                         "<InstallerConfiguration><configData><Attributes>" + entries +
                             "</Attributes></configData></InstallerConfiguration>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Corvell::isSecretSetting(c.name), c.secret);
    char value[64] = {};
    EXPECT_EQ(GetConfigValue("C:\\Install", c.name, value), 0);
    EXPECT_EQ(std::string(value), std::string("v-") + c.name + "-9");
    const std::string shown = c.secret ? std::string("********") : value;
    EXPECT_NE(log().find("value is " + shown + " for " + c.name + "."), std::string::npos) << log();
    // The log must lack the value exactly when the setting is secret, so masking too much fails as
    // well as masking too little.
    EXPECT_EQ(log().find(value) == std::string::npos, c.secret);
  }
}

// Names, values and folders come from outside: one holding a line end
// leaves one line all the same, the line end shown as "\x0D\x0A".
TEST_F(ConfigFiles, GetConfigValueLogsOneLineWhateverTheText) {
  // The line ends are written as character references because an XML reader turns a literal line
  // break within an attribute into a space.
  vault_test::write_file(vault_test::root() + "/drives/c/Install/Install.config",
                         "<InstallerConfiguration><configData><Attributes>"
                         "<Entry key=\"DataFolder\" value=\"D:\\Vault&#13;&#10;Forged line\"/>"
                         "<Entry key=\"Odd&#10;Name\" value=\"v\"/>"
                         "<Entry key=\"Odd&#9;Password&#13;\" value=\"s&#10;t\"/>"
                         "</Attributes></configData></InstallerConfiguration>");
  struct Case {
    const char* folder;
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"C:\\Install", "DataFolder", "value is D:\\Vault\\x0D\\x0AForged line for DataFolder."},
      {"C:\\Install", "Odd\nName", "value is v for Odd\\x0AName."},
      {"C:\\Install", "Odd\tPassword\r", "value is ******** for Odd\\x09Password\\x0D."},
      {"C:\\No\r\nwhere", "DataFolder", "Config file C:\\No\\x0D\\x0Awhere\\Install.config not found."},
  };
  const std::string file = corvell_testing::installDir() + "/config.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows from case to case, so each case compares the number of lines before and after
    // its own call. lines() also checks that each one ends in CR LF.
    const std::size_t before = lines(file).size();
    char value[64] = {};
    EXPECT_EQ(GetConfigValue(c.folder, c.name, value), 0);
    const std::vector<std::string> after = lines(file);
    // A line end let through from the text would add a second line here.
    ASSERT_EQ(after.size(), before + 1) << log();
    EXPECT_NE(after.back().find(std::string("Corvell: ") + c.line), std::string::npos) << after.back();
  }
}

// The entry for "k" names its attributes a and b, not key and value, and is found all the same.
TEST_F(ConfigFiles, InstallConfigReadsNoEntitiesAndReportsBrokenDocuments) {
  const std::string entities =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"EXPANDED\"><!ENTITY f SYSTEM \"file:///etc/passwd\">]>"
      "<InstallerConfiguration><configData><Attributes><Entry a=\"k\" b=\"v&e;w\"/>"
      "<Entry a=\"t\">&f;</Entry></Attributes></configData></InstallerConfiguration>";
  // The internal entity is left out, not expanded: "v&e;w" gives "vw". The external one stands in
  // another entry's text and does not stop the lookup.
  EXPECT_EQ(Corvell::installConfigValue(entities, "k").value_or("none"), "vw");
  // An external entity in a value is refused by the reader, never fetched.
  std::string external = entities;
  // Moves the external entity into the value being read, which makes the whole lookup fail.
  external.replace(external.find("v&e;w"), 5, "v&f;w");
  EXPECT_THROW(Corvell::installConfigValue(external, "k"), std::runtime_error);
  // Here the root element is not closed, so the document is not well formed.
  EXPECT_THROW(Corvell::installConfigValue("<InstallerConfiguration>", "k"), std::runtime_error);

  vault_test::write_file(vault_test::root() + "/drives/c/Broken/Install.config", "<a><b></a>");
  Corvell::g_DLLErrors.clear();
  // An entry from before the call, to show that GetConfigValue adds to the list without clearing
  // it.
  Corvell::g_DLLErrors.append("earlier");
  char value[16] = "untouched";
  EXPECT_EQ(GetConfigValue("C:\\Broken", "k", value), -1);
  EXPECT_EQ(errors().rfind("earlier|", 0), 0u);  // the list is not emptied
  // More than the one earlier entry means that the parser's message was added behind it.
  EXPECT_GT(Corvell::g_DLLErrors.texts().size(), 1u);
  EXPECT_NE(log().find("GetConfigValue : error"), std::string::npos);
}

}  // namespace
