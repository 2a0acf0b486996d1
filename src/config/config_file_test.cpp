#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/password_encryptor.h"
#include "platform/power_loss.h"
#include "tests/support/config_file_testing.h"

namespace {

using namespace config_testing;
using namespace std::string_literals;

class ConfigFileTest : public testing::Test {
 protected:
  ConfigFileTest() { setUpConfigFiles(); }
  vault_test::SkippedSleeps sleeps_;  // the file layer retries without waiting
  static std::string posix() { return confDir() + "/VaultDB.cfg"; }
  static constexpr const char* kPath = "QO_CONF:\\VaultDB.cfg";
};

// The syntax error's text, or "" when `content` parses.
std::string syntaxErrorOf(const std::string& content, ConfigFile& file) {
  try {
    file.parse(content, "C:\\t.cfg");
    return "";
  } catch (const ConfigFileSyntaxError& error) {
    return error.what();
  }
}

TEST_F(ConfigFileTest, AMissingFileIsCreatedEmpty) {
  ConfigFile file;
  EXPECT_TRUE(file.open(kPath));
  EXPECT_TRUE(posixExists(posix()));
  EXPECT_EQ(0, file.count());
  EXPECT_EQ("", file.getConfigStr("DBName"));
}

TEST_F(ConfigFileTest, ReadsEntriesCommentsAndBlankLines) {
  vault_test::write_file(posix(),
                         "# comment\r\n"
                         "   // another\n"
                         "\t#indented\n"
                         "\n"
                         " \t \n"
                         "  Key  =  a = b #not a comment \t\r\n"
                         "dup=1\n"
                         "dup=2\n"
                         "Dup=3\n"
                         "=empty key\n"
                         "novalue=\n"
                         "cr=x\r\r\n"
                         "last=no line end");
  ConfigFile file;
  file.setConfigStr("kept", "yes");  // open adds, it does not clear
  ASSERT_TRUE(file.open(kPath));
  EXPECT_EQ("a = b #not a comment", file.getConfigStr("Key"));
  EXPECT_EQ("2", file.getConfigStr("dup"));
  EXPECT_EQ("3", file.getConfigStr("Dup"));
  EXPECT_EQ("empty key", file.getConfigStr(""));
  EXPECT_EQ("", file.getConfigStr("novalue"));
  EXPECT_EQ("x\r", file.getConfigStr("cr"));
  EXPECT_EQ("no line end", file.getConfigStr("last"));
  EXPECT_EQ("yes", file.getConfigStr("kept"));
  EXPECT_EQ(8, file.count());
  EXPECT_EQ("a = b #not a comment", file.getConfigStrLowerCase("Key"));
}

TEST_F(ConfigFileTest, BadLinesRaiseTheSyntaxErrorAndOverlongLinesTheFileError) {
  ConfigFile file;
  EXPECT_EQ("Syntax error in file C:\\t.cfg, line 3.", syntaxErrorOf("a=1\n# c\nno equals\nb=2\n", file));
  EXPECT_EQ("1", file.getConfigStr("a"));  // the lines before stay
  EXPECT_EQ("", file.getConfigStr("b"));
  EXPECT_EQ("Syntax error in file C:\\t.cfg, line 1.", syntaxErrorOf("/ x\n", file));
  EXPECT_EQ("Syntax error in file C:\\t.cfg, line 2.", syntaxErrorOf("a=1\nb=\0x\n"s, file));
  EXPECT_EQ("Syntax error in file C:\\t.cfg, line 1.", syntaxErrorOf("\f\n", file));

  const std::string longest = "k=" + std::string(509, 'v');  // 511 characters
  EXPECT_EQ("", syntaxErrorOf(longest + "\r\n" + longest, file));
  vault_test::write_file(posix(), longest + "x\nb=2\n");
  try {
    ConfigFile other;
    other.open(kPath);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(
        "Could not open configuration file: QO_CONF:\\VaultDB.cfgQO_CONF:\\VaultDB.cfg:   input line is longer than "
        "the provided buffer (buffer size = 512),  current file position = 512,  total file size = 517",
        std::string(error.what()));
  }
  vault_test::write_file(posix(), "a=1\n" + longest + "x");  // also as the last line
  ConfigFile last;
  EXPECT_THROW(last.open(kPath), std::runtime_error);
  EXPECT_FALSE(last.init(kPath));
  vault_test::write_file(posix(), "broken\n");
  EXPECT_THROW(last.open(kPath), ConfigFileSyntaxError);
  EXPECT_FALSE(last.init(kPath));
}

TEST_F(ConfigFileTest, SaveWritesTheVersionAndSortedKeys) {
  ConfigFile file;
  file.setConfigStr("b", "lower");
  file.setConfigStr("B", "upper");
  file.setConfigStr("CONFIGVERSION", "7");
  file.setConfigStr("configVersion", "8");
  EXPECT_TRUE(file.save(kPath));
  EXPECT_EQ("CONFIGVERSION=3\r\nB=upper\r\nb=lower\r\n", vault_test::file_contents(posix()));
  EXPECT_EQ("7", file.getConfigStr("CONFIGVERSION"));
  EXPECT_EQ(0, temporariesIn(confDir()));

  ConfigFile reread;
  reread.open(kPath);
  reread.setConfigStr("b", "changed");
  reread.save(kPath);
  EXPECT_EQ("CONFIGVERSION=3\r\nB=upper\r\nb=changed\r\n", vault_test::file_contents(posix()));
}

struct ModeAndGroup {
  unsigned mode;
  gid_t group;
};

ModeAndGroup modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_gid};
}

// The file holds the database password: a save never opens it to other
// accounts, whatever the umask, and keeps what the administrator set.
TEST_F(ConfigFileTest, SavesKeepTheModeAndGroupAndNewFilesAreOwnerOnly) {
  // As root, a group of which the file's owner need not be a member.
  const gid_t otherGroup = ::geteuid() == 0 ? 65534 : ::getegid();
  for (mode_t mask : {mode_t{022}, mode_t{000}}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    // An existing file of 0640 stays 0640 and keeps its group, save after save.
    ::unlink(posix().c_str());
    vault_test::write_file(posix(), "DBName=vault\r\n");
    ASSERT_EQ(0, ::chmod(posix().c_str(), 0640));
    ASSERT_EQ(0, ::chown(posix().c_str(), static_cast<uid_t>(-1), otherGroup));
    for (int save = 0; save < 2; ++save) {
      ConfigFile file;
      file.open(kPath);
      file.setConfigPassword("DBPassword", "secret");
      EXPECT_TRUE(file.save(kPath));
      EXPECT_EQ(0640u, modeOf(posix()).mode);
      EXPECT_EQ(otherGroup, modeOf(posix()).group);
    }
    // A file the save creates is 0600, or the mode its caller gives.
    ConfigFile file;
    file.setConfigStr("DBName", "vault");
    ::unlink(posix().c_str());
    EXPECT_TRUE(file.save(kPath));
    EXPECT_EQ(0600u, modeOf(posix()).mode);
    ::unlink(posix().c_str());
    EXPECT_TRUE(file.save(kPath, 0640));
    EXPECT_EQ(0640u, modeOf(posix()).mode);
    // And one that open creates empty, to be filled by a save later.
    ::unlink(posix().c_str());
    ConfigFile opened;
    EXPECT_TRUE(opened.open(kPath));
    EXPECT_EQ(0600u, modeOf(posix()).mode);
    opened.setConfigPassword("DBPassword", "secret");
    EXPECT_TRUE(opened.save(kPath));
    EXPECT_EQ(0600u, modeOf(posix()).mode);
    EXPECT_EQ(0, temporariesIn(confDir()));
    ::umask(before);
  }
}

TEST_F(ConfigFileTest, FailedSavesAreReportedAndLeaveTheFile) {
  vault_test::write_file(posix(), "old=1\n");
  ConfigFile empty;
  try {
    empty.save(kPath);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Could not save configuration file: QO_CONF:\\VaultDB.cfgNo elements in the property.", error.what());
  }
  EXPECT_EQ("old=1\n", vault_test::file_contents(posix()));

  ConfigFile file;
  file.setConfigStr("new", "2");
  EXPECT_THROW(file.save("C:\\no\\such\\dir\\x.cfg"), std::runtime_error);

  // The temporary file cannot take the place of a directory: the rename fails and is reported.
  vault_test::make_dirs(confDir() + "/dir.cfg");
  EXPECT_THROW(file.save("QO_CONF:\\dir.cfg"), std::runtime_error);
  EXPECT_EQ(0, temporariesIn(confDir()));

  fillDisk();
  try {
    file.save(kPath);
    FAIL() << "the save was reported as done";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string::npos, std::string(error.what()).find("There is not enough space on the disk."));
  }
  EXPECT_EQ("old=1\n", vault_test::file_contents(posix()));
}

// An entry the reader would not give back as it was is refused before the
// file is touched: else one bad entry loses the next reader the whole file.
TEST_F(ConfigFileTest, EntriesThatWouldNotReadBackAreRefusedAndTheFileKept) {
  struct Case {
    std::string key;
    std::string value;
  } cases[] = {
      {"k", "a\nb"},             // a syntax error at the next open
      {"k", "x\r\nInjected=1"},  // a new entry slipped in
      {"k", "a\rb"},
      {"a\nb", "1"},
      {"a=b", "1"},                  // reads back as key "a", value "b=1"
      {"#k", "1"},                   // reads back as a comment
      {"k", std::string(600, 'v')},  // longer than a line the reader takes
      {"k", std::string(510, 'v')},  // 512 with "k=": one too many
  };
  for (const Case& c : cases) {
    vault_test::write_file(posix(), "old=1\r\n");
    ConfigFile file;
    file.setConfigStr("z", "1");
    file.setConfigStr(c.key.c_str(), c.value.c_str());
    EXPECT_THROW(file.save(kPath), std::runtime_error) << c.key << " = " << c.value;
    EXPECT_EQ("old=1\r\n", vault_test::file_contents(posix())) << c.key;
    EXPECT_EQ(0, temporariesIn(confDir()));
  }
  // The longest line the reader takes is written and read back.
  ConfigFile file;
  file.setConfigStr("k", std::string(509, 'v').c_str());
  ASSERT_TRUE(file.save(kPath));
  ConfigFile again;
  ASSERT_TRUE(again.open(kPath));
  EXPECT_EQ(std::string(509, 'v'), again.getConfigStr("k"));
}

// A flush that fails is a save that fails: of the file (through the file
// services) or of its folder (the rename's write-through).
TEST_F(ConfigFileTest, FailedFlushesFailTheSaveAndLeaveTheFile) {
  vault_test::write_file(posix(), "old=1\n");
  ConfigFile file;
  file.setConfigStr("new", "2");
  failFileServices("FlushFileBuffers=5");
  EXPECT_THROW(file.save(kPath), std::runtime_error);
  EXPECT_EQ("old=1\n", vault_test::file_contents(posix()));
  failFileServices("");
  platform::power_loss::fail_folder_syncs(EIO, 1);
  EXPECT_THROW(file.save(kPath), std::runtime_error);
  platform::power_loss::reset();
  EXPECT_EQ("old=1\n", vault_test::file_contents(posix()));
  EXPECT_EQ(0, temporariesIn(confDir()));
  EXPECT_TRUE(file.save(kPath));
  EXPECT_NE(std::string::npos, vault_test::file_contents(posix()).find("new=2\r\n"));
}

TEST_F(ConfigFileTest, AKilledSaveLeavesTheOldOrTheNewFile) {
  ConfigFile file;
  for (int i = 0; i < 3000; ++i) file.setConfigStr(("key" + std::to_string(i)).c_str(), std::string(40, 'v').c_str());
  file.save(kPath);
  const std::string old = vault_test::file_contents(posix());
  file.setConfigStr("fresh", "yes");
  const auto save = [&] { file.save(kPath); };
  EXPECT_TRUE(killSaveAt("write", 2, save));
  EXPECT_TRUE(killSaveAt("rename", 1, save));
  EXPECT_TRUE(old == vault_test::file_contents(posix()));
  EXPECT_TRUE(killSaveAt("done", 1, save));
  ConfigFile after;
  after.open(kPath);
  EXPECT_EQ("yes", after.getConfigStr("fresh"));
  EXPECT_EQ(3002, after.count());
}

// Several processes saving one file while another reads it with plain
// reads: no read finds it empty or cut, and every save succeeds whole.
TEST_F(ConfigFileTest, ConcurrentSavesOfOneFileStayWholeForAPlainReader) {
  constexpr int kSavers = 4;
  constexpr int kSaves = 150;
  const std::string filler(400, 'f');
  // Ten lines of filler, then "save=<saver>-<save>" last: a whole file ends with it.
  auto save = [&](const std::string& id) {
    ConfigFile file;
    for (int i = 0; i < 10; ++i) file.setConfigStr(("filler" + std::to_string(i)).c_str(), filler.c_str());
    file.setConfigStr("save", id.c_str());
    return file.save(kPath);
  };
  ASSERT_TRUE(save("0-0"));  // the shortest whole file
  const std::size_t wholeSize = vault_test::file_contents(posix()).size();
  const std::string done = confDir() + "/savers.done";
  vault_test::ForkedChild reader([&](vault_test::ForkedChild&) {
    int bad = 0;
    while (!posixExists(done)) {
      const std::string now = vault_test::file_contents(posix());
      if (now.size() < wholeSize || now.rfind("\r\nsave=") == std::string::npos ||
          now.compare(now.size() - 2, 2, "\r\n") != 0) {
        ++bad;
      }
    }
    return bad > 0 ? 1 : 0;
  });
  std::vector<std::unique_ptr<vault_test::ForkedChild>> savers;
  for (int s = 0; s < kSavers; ++s) {
    savers.emplace_back(new vault_test::ForkedChild([&, s](vault_test::ForkedChild&) {
      for (int i = 0; i < kSaves; ++i) {
        try {
          if (!save(std::to_string(s) + "-" + std::to_string(i))) return 1;
        } catch (const std::exception& error) {
          std::fprintf(stderr, "%s\n", error.what());
          return 2;
        }
      }
      return 0;
    }));
  }
  for (auto& saver : savers) EXPECT_EQ(0, saver->wait()) << "a save failed";
  vault_test::write_file(done, "");
  EXPECT_EQ(0, reader.wait()) << "a read found the file empty or cut";
  ConfigFile last;
  ASSERT_TRUE(last.open(kPath));
  const std::string id = last.getConfigStr("save");
  EXPECT_EQ("-" + std::to_string(kSaves - 1), id.substr(id.find('-'))) << id;  // some saver's last save
  EXPECT_EQ(0, temporariesIn(confDir()));
}

// A save's temporary left by a writer that is gone (killed after its name
// was flushed) is removed by the next save; a living writer's is not.
TEST_F(ConfigFileTest, TheNextSaveRemovesTemporariesOfDeadSavers) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string deadTemp = confDir() + "/.VaultDB.cfg.tmp." + std::to_string(dead) + ".1.2";
  const std::string liveTemp = confDir() + "/.VaultDB.cfg.tmp." + std::to_string(::getpid()) + ".1.2";
  const std::string otherFile = confDir() + "/.Other.cfg.tmp." + std::to_string(dead) + ".1.2";
  for (const std::string& planted : {deadTemp, liveTemp, otherFile}) vault_test::write_file(planted, "cut");
  ConfigFile file;
  file.setConfigStr("k", "v");
  ASSERT_TRUE(file.save(kPath));
  EXPECT_FALSE(posixExists(deadTemp));
  EXPECT_TRUE(posixExists(liveTemp));
  EXPECT_TRUE(posixExists(otherFile));  // another file's saves sweep their own
}

TEST_F(ConfigFileTest, PasswordsAreStoredEncipheredAndReadBack) {
  ConfigFile file;
  file.setConfigPassword("Password", "s3cret pass");
  const std::string stored = file.getConfigStr("Password");
  EXPECT_EQ(256u, stored.size());
  EXPECT_TRUE(PasswordEncryptor::isEncrypted(stored.c_str()));
  file.save(kPath);
  EXPECT_EQ(std::string::npos, vault_test::file_contents(posix()).find("s3cret"));
  ConfigFile reread;
  reread.open(kPath);
  EXPECT_EQ("s3cret pass", reread.getConfigPassword("Password"));
  EXPECT_THROW(file.setConfigPassword("Long", std::string(128, 'p').c_str()), std::runtime_error);

  // Which values count as protected: by version and length.
  const std::string legacy = PasswordEncryptor::encrypt("old", PasswordEncryptor::LEGACY_MAX_ENCRYPTED_BUFFER_LENGTH);
  ASSERT_EQ(64u, legacy.size());
  ConfigFile versions;
  versions.setConfigStr("p40", std::string(40, 'c').c_str());
  versions.setConfigStr("legacy", legacy.c_str());
  EXPECT_EQ(std::string(40, 'c'), versions.getConfigPassword("p40"));
  EXPECT_EQ("old", versions.getConfigPassword("legacy"));
  versions.setConfigStr("CONFIGVERSION", "2");
  EXPECT_EQ(std::string(40, 'c'), versions.getConfigPassword("p40"));
  EXPECT_EQ("old", versions.getConfigPassword("legacy"));
}

}  // namespace
