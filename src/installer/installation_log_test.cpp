#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/os_time.h"
#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "installer/loggable.h"
#include "platform/process.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/forked_child.h"
#include "tests/support/raised_text.h"

namespace {

using Corvell::g_DLLErrors;
using Corvell::Loggable;
using Corvell::logger;
using corvell_testing::installDir;

// Every file under a POSIX directory, by path.
std::set<std::string> filesUnder(const std::string& dir) {
  std::set<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) paths.insert(entry.path().string());
  return paths;
}

// A file the installer must never touch ("victim.cfg" in `dir`), and two
// links where a log goes: "linked<suffix>" to it and "dangling<suffix>" to
// "made.cfg", which is not there.
void plantLinks(const std::string& dir, const std::string& suffix) {
  vault_test::write_file(dir + "/victim.cfg", "kept\n");
  ASSERT_EQ(::symlink((dir + "/victim.cfg").c_str(), (dir + "/linked" + suffix).c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/made.cfg").c_str(), (dir + "/dangling" + suffix).c_str()), 0);
}

// 2026-12-09 14:03:27.512 UTC, in the zone UTC, for the life of the object.
class FixedClock {
 public:
  FixedClock() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    os_time::Source source = os_time::systemSource();
    source.getSystemTime = [](SYSTEMTIME* now) { *now = SYSTEMTIME{2026, 12, 3, 9, 14, 3, 27, 512}; };
    saved_ = os_time::setSource(source);
  }
  ~FixedClock() { os_time::setSource(saved_); }

 private:
  os_time::Source saved_;
};

TEST(InstallationLog, LineCarriesTheTimeThreadAndMessage) {
  FixedClock clock;
  Loggable log;
  log.setPath("C:\\Install\\clock.log");
  installDir();
  log.printLog("DBSetup ->");
  log.printMessage("Reporting error : %s", "text");
  const std::string thread = std::to_string(GetCurrentThreadId());
  EXPECT_EQ(vault_test::file_contents(installDir() + "/clock.log"),
            "Dec09 14:03:27.512 [" + thread + "] Corvell: DBSetup ->\r\n" + "Dec09 14:03:27.512 [" + thread +
                "] Corvell: Reporting error : text\r\n");
}

TEST(InstallationLog, NoFileBeforeAPathIsSet) {
  installDir();
  // The drives only: the fallback reads settings, which may make registry keys.
  const std::string drives = vault_test::root() + "/drives";
  const std::set<std::string> before = filesUnder(drives);
  Loggable log;
  log.printLog("before any path");
  log.printMessage("%d", 1);
  EXPECT_EQ(filesUnder(drives), before);
}

TEST(InstallationLog, SetInstallationLogFileOpensTheBatchLogOnlyWhenAsked) {
  const std::string dir = installDir();
  EXPECT_EQ(SetInstallationLogFile("C:\\Install\\x.log", true), 0);
  EXPECT_TRUE(config_testing::posixExists(dir + "/x_2.LOG"));
  EXPECT_NE(corvell_testing::installationLog("x.log").find("Corvell: Corvell maintenance library initialized\n"),
            std::string::npos);
  EXPECT_EQ(SetInstallationLogFile("C:\\Install\\y.log", false), 0);
  EXPECT_TRUE(config_testing::posixExists(dir + "/y.log"));
  EXPECT_FALSE(config_testing::posixExists(dir + "/y_2.LOG"));
  // Too short to lose a suffix: no batch log, and nothing cut below zero.
  EXPECT_EQ(SetInstallationLogFile("a.l", true), 0);
  EXPECT_EQ(SetInstallationLogFile(nullptr, true), 0);
  EXPECT_TRUE(g_DLLErrors.empty());
}

TEST(InstallationLog, AMissingFolderFailsOnceThenFallsBack) {
  Loggable log;
  log.setPath("C:\\Missing\\m.log");
  EXPECT_EQ(vault_test::raisedText([&] { log.printLog("first"); }), "Could not open log file");
  EXPECT_TRUE(log.broken());
  vault_test::make_dirs(vault_test::root() + "/drives/c/Missing");
  EXPECT_EQ(vault_test::raisedText([&] { log.printLog("second"); }), "");
  EXPECT_FALSE(config_testing::posixExists(vault_test::root() + "/drives/c/Missing/m.log"));
  log.setPath("C:\\Missing\\m.log");  // a new path is tried again
  log.printLog("third");
  EXPECT_EQ(corvell_testing::installationLog("../Missing/m.log"), "Corvell: third\n");
}

// A link left in the log's place (dangling or not) is refused, never
// followed: its target would get the installer's lines.
TEST(InstallationLog, ALinkInTheLogsPlaceIsNotFollowed) {
  const std::string dir = installDir();
  const std::string victim = dir + "/victim.cfg";
  ASSERT_NO_FATAL_FAILURE(plantLinks(dir, ".log"));
  for (const char* name : {"C:\\Install\\linked.log", "C:\\Install\\dangling.log"}) {
    Loggable log;
    log.setPath(name);
    EXPECT_EQ(vault_test::raisedText([&] { log.printLog("a line"); }), "Could not open log file") << name;
  }
  EXPECT_EQ(vault_test::file_contents(victim), "kept\n");
  EXPECT_FALSE(config_testing::posixExists(dir + "/made.cfg"));
}

// So is one in the batch log's place: opened to be emptied, it would
// empty its target. A FIFO there hangs nothing.
TEST(InstallationLog, ALinkInTheBatchLogsPlaceIsNotFollowed) {
  const std::string dir = installDir();
  const std::string victim = dir + "/victim.cfg";
  ASSERT_NO_FATAL_FAILURE(plantLinks(dir, "_2.LOG"));
  ASSERT_EQ(::mkfifo((dir + "/fifo_2.LOG").c_str(), 0600), 0);
  for (const char* name : {"C:\\Install\\linked.log", "C:\\Install\\dangling.log", "C:\\Install\\fifo.log"}) {
    vault_test::ForkedChild child([name](vault_test::ForkedChild&) { return SetInstallationLogFile(name, true); });
    EXPECT_EQ(child.wait_for(60), 0) << name;
  }
  EXPECT_EQ(vault_test::file_contents(victim), "kept\n");
  EXPECT_FALSE(config_testing::posixExists(dir + "/made.cfg"));
  struct stat link = {};
  ASSERT_EQ(::lstat((dir + "/linked_2.LOG").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
}

// The log tells what the installer read and did: never open to every
// account, whatever the umask (the mode is exact, as for the configuration
// files); a log the installer did not make keeps its mode.
TEST(InstallationLog, NewLogsAreClosedToOtherAccountsWhateverTheUmask) {
  const std::string dir = installDir();
  using corvell_testing::modeOf;
  for (mode_t mask : {mode_t{000}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    for (const char* name : {"modes.log", "modes_2.LOG", "kept.log"}) ::unlink((dir + "/" + name).c_str());
    EXPECT_EQ(SetInstallationLogFile("C:\\Install\\modes.log", true), 0);
    logger().printLog("a line");
    EXPECT_EQ(modeOf(dir + "/modes.log"), 0640u);
    EXPECT_EQ(modeOf(dir + "/modes_2.LOG"), 0640u);

    vault_test::write_file(dir + "/kept.log", "made by the installer program\n");
    ASSERT_EQ(::chmod((dir + "/kept.log").c_str(), 0604), 0);
    EXPECT_EQ(SetInstallationLogFile("C:\\Install\\kept.log", false), 0);
    EXPECT_EQ(modeOf(dir + "/kept.log"), 0604u);
    ::umask(before);
  }
}

TEST(InstallationLog, PrintMessageCutsAt8191Characters) {
  Loggable log;
  log.setPath("C:\\Install\\long.log");
  installDir();
  log.printMessage("%s", std::string(9000, 'x').c_str());
  EXPECT_EQ(corvell_testing::installationLog("long.log"), "Corvell: " + std::string(8191, 'x') + "\n");
}

// Names, paths and settings come from outside: a line end in one must not
// start a line of its own. The format's own text, tabs included, and the
// other conversions stay as printf writes them.
TEST(InstallationLog, PrintMessageEscapesTheTextsItIsGiven) {
  Loggable log;
  log.setPath("C:\\Install\\escaped.log");
  installDir();
  log.printMessage("\tvalue is %s for %s.", "D:\\Vault\r\nForged line", "Data\x7F\x1B");
  log.printMessage("[%5s|%-4s|%.3s|%c|%%|%s]", "x\ny", "z", "ab\ncd", '\n', "");
  log.printMessage("[%*s|%-*s|%.*s|%*d]", 4, "\r", 3, "a", 2, "y\nz", -3, 7);
  const char numbers[] = "%d %03d %u %ld %lld %zu %x %#o %hhd %5.2f %e %p %jd %td";
  const long long big = 1LL << 40;
  const void* pointer = numbers;
  log.printMessage(numbers, -1, 7, 3000000000u, -2L, big, std::size_t{9}, 255u, 8u, static_cast<signed char>(65),
                   3.14159, 1e-9, pointer, std::intmax_t{-5}, std::ptrdiff_t{6});
  char printed[256];
  std::snprintf(printed, sizeof printed, numbers, -1, 7, 3000000000u, -2L, big, std::size_t{9}, 255u, 8u,
                static_cast<signed char>(65), 3.14159, 1e-9, pointer, std::intmax_t{-5}, std::ptrdiff_t{6});
  EXPECT_EQ(corvell_testing::installationLog("escaped.log"),
            "Corvell: \tvalue is D:\\Vault\\x0D\\x0AForged line for Data\\x7F\\x1B.\n"
            "Corvell: [  x\\x0Ay|z   |ab\\x0A|\\x0A|%|]\n"
            "Corvell: [   \\x0D|a  |y\\x0A|7  ]\n"
            "Corvell: " +
                std::string(printed) + "\n");
}

TEST(InstallationLog, ProcessesAppendingAtOnceKeepEveryLineWhole) {
  installDir();
  constexpr int kProcesses = 4;
  constexpr int kLines = 100;
  std::vector<std::unique_ptr<vault_test::ForkedChild>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.emplace_back(new vault_test::ForkedChild([p](vault_test::ForkedChild& self) {
      Loggable log;
      log.setPath("C:\\Install\\shared.log");
      self.ready_and_wait();
      for (int line = 0; line < kLines; ++line) log.printMessage("process %d line %03d", p, line);
      return 0;
    }));
  }
  for (auto& child : children) ASSERT_TRUE(child->await_ready());
  for (auto& child : children) child->go();
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  std::vector<std::string> lines;
  const std::string log = corvell_testing::installationLog("shared.log");
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    lines.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kLines));
  std::vector<int> next(kProcesses, 0);
  for (const std::string& line : lines) {
    int process = -1, number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "Corvell: process %d line %d", &process, &number), 2) << line;
    ASSERT_TRUE(process >= 0 && process < kProcesses);
    EXPECT_EQ(number, next[process]++);  // each process's lines in its order
  }
}

TEST(GetUpgradeError, CopiesTheTextsBackToBackWithinTheLimit) {
  g_DLLErrors.clear();
  g_DLLErrors.append("abc");
  g_DLLErrors.append("de");
  std::uint32_t required = 0;
  GetUpgradeError(nullptr, 0, &required);
  EXPECT_EQ(required, 5u);

  struct Case {
    int limit;
    std::string copied;
  };
  for (const Case& c :
       {Case{4, "abcd"}, Case{5, "abcde"}, Case{3, "abc"}, Case{100, "abcde"}, Case{0, ""}, Case{-1, ""}}) {
    char buffer[16] = {};
    required = 0;
    GetUpgradeError(buffer, c.limit, &required);
    EXPECT_EQ(std::string(buffer), c.copied) << c.limit;
    EXPECT_EQ(required, 5u);
  }
  GetUpgradeError(nullptr, 4, nullptr);  // nothing asked, nothing done
  char buffer[8] = {};
  GetUpgradeError(buffer, 4, nullptr);
  EXPECT_EQ(std::string(buffer), "abcd");
  EXPECT_EQ(g_DLLErrors.texts().size(), 2u);  // reading leaves the list as it was
}

}  // namespace
