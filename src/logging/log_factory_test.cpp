#include "logging/log_factory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/settings.h"
#include "logging/batutil.h"
#include "logging/log_show.h"
#include "logging/logger_dll.h"
#include "logging/logger_exception.h"
#include "logging/multi_logger.h"
#include "tests/support/log_file_fixture.h"

namespace {

class LogFactoryTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    usePlugins(vault_test::standin_dir());
  }
  // Dropping the settings object last keeps this test's LoggerType and root directory from
  // reaching the next test.
  void TearDown() override {
    LogFileTest::TearDown();
    reloadSettings();
  }

  static void usePlugins(const std::string& directory) {
    sys_setconfignum("UseLocalLibraries", 2);
    sys_setconfigstr("UseLocalLibrariesPath", directory.c_str());
  }
  // The factory reads its settings once; tests change them between cases.
  static void reloadSettings() {
    try {
      LoggerSettings::destroy();
    } catch (const std::runtime_error&) {
    }
  }
  // The value is stored before the old object is dropped, so whichever call builds the next
  // LoggerSettings reads the new one.
  static void setLoggerType(int type) {
    sys_setconfignum("LoggerType", static_cast<unsigned>(type));
    reloadSettings();
  }

  // What the stand-in plug-in received, one call a line; written lines
  // without their time and thread prefix.
  static std::vector<std::string> pluginCalls() {
    std::ifstream in(vault_test::root() + "/sarvenne.log");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
      // "writeString " takes 12 characters, the severity letter and a blank 2 more, so the logged
      // text starts at 14. Shorter lines have no text to strip and are kept as they are.
      if (line.compare(0, 12, "writeString ") == 0 && line.size() > 14) {
        line = line.substr(0, 14) + vault_test::withoutLogPrefixes(line.substr(14));
      }
      calls.push_back(line);
    }
    return calls;
  }
};

TEST_F(LogFactoryTest, TheSettingChoosesTheLogger) {
  struct Case {
    int setting;  // -1: absent
    Loggers::LogType type;
  } cases[] = {{-1, Loggers::DefaultLogType}, {1, Loggers::DefaultLogType}, {2, Loggers::DllLogType},
               {3, Loggers::MultiLogType},    {7, Loggers::DefaultLogType}};
  // The absent case must stay first: once a later case has stored a LoggerType, nothing in this
  // loop removes it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    if (c.setting >= 0) setLoggerType(c.setting);
    boost::shared_ptr<Loggers::ILog> logger = LogFactory::createLogger();
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->getType(), c.type);
  }
  // Asked for directly, type 7 gives an empty pointer; as a setting, above, it gives the file
  // logger.
  EXPECT_FALSE(LogFactory::createLogger(static_cast<Loggers::LogType>(7)));
}

TEST_F(LogFactoryTest, AMissingPluginFallsBackUnlessAskedFor) {
  usePlugins(vault_test::root());  // no plug-in there
  setLoggerType(2);
  EXPECT_EQ(LogFactory::createLogger()->getType(), Loggers::DefaultLogType);
  setLoggerType(3);
  EXPECT_EQ(LogFactory::createLogger()->getType(), Loggers::DefaultLogType);
  try {
    // With the type named by the caller there is no fallback, so the exception comes through.
    LogFactory::createLogger(Loggers::DllLogType);
    FAIL() << "no LoggerException";
  } catch (const LoggerException& error) {
    EXPECT_STREQ(error.what(), "Cannot load library 'Sarvenne.dll'");
  }

  // Here the failure comes one step later: the library is found, but its factory function is not.
  usePlugins(vault_test::standin_dir() + "/noexport");
  try {
    LoggerDll logger("Sarvenne.dll", "cfg");
    FAIL() << "no LoggerException";
  } catch (const LoggerException& error) {
    // The message is read from a copy, which must carry the text by itself.
    const LoggerException copy(error);
    EXPECT_STREQ(copy.what(), "Factory method not found in library 'Sarvenne.dll'");
  }
  // LoggerType is still 3, so this also covers the fallback from a fan-out whose plug-in has no
  // factory.
  EXPECT_EQ(LogFactory::createLogger()->getType(), Loggers::DefaultLogType);
}

TEST_F(LogFactoryTest, ThePluginGetsItsConfigurationPath) {
  sys_setconfigstr("ServerRootDirectory", "D:\\Vault\\");
  setLoggerType(2);
  // The logger is dropped at once; only the "create" call it leaves in the plug-in's record
  // matters.
  LogFactory::createLogger();
  ASSERT_FALSE(pluginCalls().empty());
  EXPECT_EQ(pluginCalls()[0], "create D:\\Vault\\\\conf\\log4cxx.conf");  // no separator handling

  sys_setconfigstr("ServerRootDirectory", "");
  reloadSettings();
  sys_setconfignum("LoggerType", 2);
  LogFactory::createLogger();
  EXPECT_EQ(pluginCalls().back(), "create \\conf\\log4cxx.conf");
}

TEST_F(LogFactoryTest, TheDefaultRootDirectory) {
  EXPECT_EQ(LoggerSettings::instance().configurationPath(), "F:\\Keldmoor\\conf\\log4cxx.conf");
  EXPECT_EQ(LoggerSettings::instance().loggerType(), 1);
}

TEST_F(LogFactoryTest, ThePluginRouteCarriesEveryLineWithItsLetter) {
  setLoggerType(2);
  batutil_LogOpen("C:\\logs", "plug", 0, 0);
  const std::string name = batutil_GetLogName();
  log_show(nullptr, 1, 4098, std::string("careful"));
  log_show(nullptr, 1, 4099, std::string("broken"));
  batutil_HouseKeep();

  const std::vector<std::string> calls = pluginCalls();
  ASSERT_GE(calls.size(), 8u);
  EXPECT_EQ(calls[0], "create F:\\Keldmoor\\conf\\log4cxx.conf");
  EXPECT_EQ(calls[1].substr(0, 8), "openLog ");
  EXPECT_EQ(calls[1].substr(calls[1].size() - 6), " 128 0");  // FILE_ATTRIBUTE_NORMAL, append
  EXPECT_EQ(calls[2], "writeString I QOLT-I-0177 Tarnex Software Keldmoor vault server libraries\\n");
  // Calls 2 to 5 come before the first log_show, so a change to the opening lines shifts these
  // indices. The id decides the letter: 4098 arrives as W, 4099 as E.
  EXPECT_EQ(calls[6], "writeString W QOLT-W-0002 careful\\n");
  EXPECT_EQ(calls[7], "writeString E QOLT-E-0003 broken\\n");
  EXPECT_EQ(calls[8], "flush");  // an error line is flushed
  EXPECT_EQ(calls.back(), "close");
  EXPECT_EQ(fileText(name), "");  // the plug-in alone: no file of ours
}

TEST_F(LogFactoryTest, BothRoutesTogetherGetTheSameLines) {
  setLoggerType(3);
  batutil_LogOpen("C:\\logs", "both", 0, 0);
  const std::string name = batutil_GetLogName();
  boost::shared_ptr<Loggers::ILog> logger = batutil_GetLogStream()->log_;
  ASSERT_EQ(logger->getType(), Loggers::MultiLogType);
  log_show(nullptr, 1, 4097, std::string("twice"));
  // tell answers with the file logger's position, the last member's.
  const std::int64_t position = logger->tell();
  batutil_HouseKeep();

  const std::string text = fileText(name);
  // The position was taken before the log was closed, so equality shows that closing added nothing
  // and that tell counts the CRs too.
  EXPECT_EQ(position, static_cast<std::int64_t>(text.size()));
  std::vector<std::string> written;
  for (const std::string& call : pluginCalls()) {
    if (call.compare(0, 14, "writeString I ") == 0) written.push_back(call.substr(14, call.size() - 16));
  }
  std::vector<std::string> inFile = fileLines(name);
  EXPECT_EQ(written, inFile);
  EXPECT_EQ(inFile.back(), "QOLT-I-0001 twice");
}

TEST_F(LogFactoryTest, AnEmptyMultiLoggerAnswersWithNothing) {
  MultiLogger logger;
  EXPECT_EQ(logger.tell(), 0);
  EXPECT_EQ(logger.readAll(), "");
  // 0 is not a success, since rename promises a positive value for that.
  EXPECT_EQ(logger.rename("a", "b"), 0);
  EXPECT_EQ(logger.getType(), Loggers::MultiLogType);
}

}  // namespace
