/*
 * Checks MiniDumper by the files it leaves behind. The fixture empties a host folder that stands
 * for C:\dumps and points "DumpPath" at it before each test. dumpOnce then finds a new dump by
 * comparing the folder's listing before and after, and dumpName rebuilds the name the dumper
 * should have chosen. The remaining tests cover taken names, an empty path, a folder that does not
 * exist and the exception filter.
 */
#include "foundation/mini_dumper.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/settings.h"
#include "platform/path_map.h"
#include "tests/logging/test_files.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Builds "<app>-<process id>-<seconds><tail>" with both numbers in upper-case hex, zero-padded to
// at least 4 and 8 digits. Process 255 at second 0x65000000 gives "busy-00FF-65000000.dmp".
std::string dumpName(const char* app, std::time_t when, const char* tail = ".dmp") {
  char name[256];
  std::snprintf(name, sizeof name, "%s-%04X-%08llX%s", app, static_cast<unsigned>(::getpid()),
                static_cast<unsigned long long>(when), tail);
  return name;
}

std::time_t realNow() {
  timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

class MiniDumperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(dumps);
    // Files left by an earlier test would upset the checks that expect exactly one file or none.
    for (const std::string& name : vault_test::files_in(dumps)) ::unlink((dumps + "/" + name).c_str());
    sys_setconfigstr("DumpPath", "C:\\dumps");
  }
  // Makes an on-demand dump and gives the one new file's name.
  std::string dumpOnce(MiniDumper& dumper) {
    const std::vector<std::string> before = vault_test::files_in(dumps);
    EXPECT_TRUE(dumper.makeMyDump());
    std::vector<std::string> added;
    for (const std::string& name : vault_test::files_in(dumps)) {
      if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    }
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The empty string below avoids indexing an empty vector.
    EXPECT_EQ(added.size(), 1u);
    return added.empty() ? std::string() : added[0];
  }
  // The host side of C:\dumps: the dumper is given the Windows spelling, while the checks list and
  // read this folder.
  const std::string dumps = vault_test::root() + "/drives/c/dumps";
};

TEST_F(MiniDumperTest, OnDemandDumpGoesToDumpPathWithOrWithoutAFinalBackslash) {
  MiniDumper dumper("demand");
  EXPECT_EQ(MiniDumper::instance(), &dumper);
  // The second spelling differs in case as well as in the final backslash, yet both dumps are
  // looked for in the same host folder.
  for (const char* path : {"C:\\dumps", "C:\\Dumps\\"}) {
    SCOPED_TRACE(path);
    sys_setconfigstr("DumpPath", path);
    sys_setconfignum("DumpMode", 2);
    // The clock the dumper reads: std::time's coarse clock may still show
    // the last second, and a busy machine may take seconds over the dump.
    const std::time_t before = realNow();
    const std::string name = dumpOnce(dumper);
    const std::time_t after = realNow();
    // Time 0 and an empty tail make the prefix end in "00000000". Cutting those 8 characters
    // leaves "demand-<process id>-", and the same offset is where the real stamp starts in the
    // dump's name.
    const std::string prefix = dumpName("demand", 0, "");
    // Fatal, so that an empty or foreign name never reaches the substr and stoull below, which
    // would throw.
    ASSERT_EQ(name.rfind(prefix.substr(0, prefix.size() - 8), 0), 0u) << name;
    const std::time_t stamped = static_cast<std::time_t>(std::stoull(name.substr(prefix.size() - 8, 8), nullptr, 16));
    EXPECT_TRUE(before <= stamped && stamped <= after) << name;
    EXPECT_EQ(name, dumpName("demand", stamped));
    const std::string dump = vault_test::read_file(dumps + "/" + name);
    EXPECT_NE(dump.find("\nDumpMode: 2\n"), std::string::npos);
    EXPECT_NE(dump.find("\nException: none\nRegisters:\n"), std::string::npos);
    EXPECT_NE(dump.find("MiniDumper10makeMyDump"), std::string::npos);  // in the backtrace
    ::unlink((dumps + "/" + name).c_str());
  }
}

TEST_F(MiniDumperTest, TheApplicationNameComesFromTheConstructorOrTheProgram) {
  // A null name and an empty one differ: null gives the fixed word "Application", empty gives the
  // name of the running program.
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {{nullptr, "Application-"}, {"", "logging_tests-"}, {"Vault Copy", "Vault Copy-"}};
  for (const Case& c : cases) {
    MiniDumper dumper(c.given);
    EXPECT_EQ(dumpOnce(dumper).rfind(c.expected, 0), 0u) << (c.given ? c.given : "null");
  }
}

TEST_F(MiniDumperTest, ATakenNameGetsACountedSuffix) {
  MiniDumper dumper("busy");
  const std::time_t now = std::time(nullptr);
  // Takes the plain name for ten seconds in a row, so the dump meets an existing file even if the
  // clock moves on before it is written.
  for (std::time_t t = now; t < now + 10; ++t) vault_test::write_file(dumps + "/" + dumpName("busy", t), "");
  const std::string first = dumpOnce(dumper);
  EXPECT_EQ(first.substr(first.size() - 6), "-0.dmp") << first;
  const std::string second = dumpOnce(dumper);
  EXPECT_NE(second, first);
  // Within the same second "-0" is already taken by the first dump, so the second gets "-1"; if
  // the second has changed, "-0" is free again.
  EXPECT_TRUE(second.substr(second.size() - 6) == "-0.dmp" || second.substr(second.size() - 6) == "-1.dmp") << second;
}

TEST_F(MiniDumperTest, AnEmptyDumpPathWritesIntoTheCurrentFolder) {
  vault_test::make_dirs(vault_test::root() + "/drives/c/work");
  // Fatal, since without the change of folder the dump would land somewhere else.
  ASSERT_TRUE(platform::set_current_directory("C:\\work"));
  sys_setconfigstr("DumpPath", "");
  MiniDumper dumper("here");
  ASSERT_TRUE(dumper.makeMyDump());
  EXPECT_EQ(vault_test::files_in(vault_test::root() + "/drives/c/work").size(), 1u);
  EXPECT_TRUE(vault_test::files_in(dumps).empty());
}

TEST_F(MiniDumperTest, AFolderThatCannotTakeTheDumpIsReported) {
  sys_setconfigstr("DumpPath", "C:\\nowhere");
  MiniDumper dumper("lost");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(dumper.makeMyDump());
  const std::string log = ::testing::internal::GetCapturedStdout();
  // The message is matched in two pieces because the process id and time between them change from
  // run to run.
  EXPECT_NE(log.find("QOLT-E-0003 Failed to create mini dump file 'C:\\nowhere\\lost-"), std::string::npos) << log;
  EXPECT_NE(log.find(".dmp' (error 3)"), std::string::npos) << log;  // ERROR_PATH_NOT_FOUND
}

TEST_F(MiniDumperTest, TheFilterWithDumpingOffWritesNothing) {
  MiniDumper dumper("filter");
  dumper.enabled(false);
  // The filter is static and is handed no dumper, yet it obeys the switch of the one built above.
  // Its answer is the same whether or not a dump is written.
  EXPECT_EQ(MiniDumper::TopLevelFilter(nullptr), EXCEPTION_EXECUTE_HANDLER);
  EXPECT_TRUE(vault_test::files_in(dumps).empty());
  dumper.enabled(true);
  EXPECT_EQ(MiniDumper::TopLevelFilter(nullptr), EXCEPTION_EXECUTE_HANDLER);
  EXPECT_EQ(vault_test::files_in(dumps).size(), 1u);
}

}  // namespace
