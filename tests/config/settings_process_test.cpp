// The settings stores across real processes: a child started with
// "/regconfig:0" reads and writes the shared copy, reads remembered from it
// follow every write, and the shared block outlives a writer killed while
// it held the block's mutex.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config_accessor_factory.h"
#include "config/mem_config_accessor.h"
#include "config/shared_memory_util.h"
#include "foundation/settings.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Factory = CConfigAccessorFactory;

// Runs the helper with `args` and gives its exit code.
DWORD runHelper(const std::vector<std::string>& args) {
  std::vector<std::string> argv{vault_test::helper_dir() + "/config_settings_helper"};
  argv.insert(argv.end(), args.begin(), args.end());
  HANDLE process = platform::start_process(argv);
  if (!process) return 1000;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 1001;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

TEST(SettingsProcesses, ChildSwitchedToTheSharedCopyReadsAndWritesIt) {
  Factory::instance(Factory::SharedMemoryAccessor);
  sys_setconfignum("LogTraceLevel", 5);
  sys_setconfigstr("ServerRootDirectory", "C:\\Vault");

  EXPECT_EQ(runHelper({"/regconfig:0", "expect-num", "LogTraceLevel", "5", "0"}), 0u);
  EXPECT_EQ(runHelper({"/regconfig:-0", "expect-str", "ServerRootDirectory", "C:\\Vault", ""}), 0u);
  EXPECT_EQ(runHelper({"/regconfig:0", "set-num", "FromChild", "9"}), 0u);
  EXPECT_EQ(runHelper({"/regconfig:+0", "set-str", "ChildText", "written by the child"}), 0u);

  unsigned number = 0;
  sys_getconfignum("FromChild", &number, 0);
  EXPECT_EQ(number, 9u);
  std::string text;
  sys_getconfigstr("ChildText", text, "");
  EXPECT_EQ(text, "written by the child");

  // The registry saw none of it, and children left on the registry read it.
  Factory::instance(Factory::RegistryAccessor);
  sys_getconfignum("FromChild", &number, 1);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(runHelper({"/regconfig:1", "expect-num", "LogTraceLevel", "3", "3"}), 0u);
  EXPECT_EQ(runHelper({"expect-num", "FromChild", "4", "4"}), 0u);
  sys_setconfignum("FromParent", 12);
  EXPECT_EQ(runHelper({"expect-num", "FromParent", "12", "0"}), 0u);
  EXPECT_EQ(runHelper({"/regconfig:0", "expect-num", "FromParent", "0", "0"}), 0u);
}

// Reads of the shared copy are remembered; none may hide a write, this
// process's or another's, nor be answered once the process reads the registry.
TEST(SettingsProcesses, RememberedReadsOfTheSharedCopyFollowEveryWrite) {
  Factory::instance(Factory::SharedMemoryAccessor);
  sys_setconfignum("Shared", 1);
  unsigned number = 0;
  for (int i = 0; i < 2; ++i) {
    sys_getconfignum("Shared", &number, 0);
    EXPECT_EQ(number, 1u);
  }
  std::string text;
  sys_getconfigstr("SharedText", text, "none");
  EXPECT_EQ(text, "none");

  EXPECT_EQ(runHelper({"/regconfig:0", "set-num", "Shared", "2"}), 0u);
  EXPECT_EQ(runHelper({"/regconfig:0", "set-str", "SharedText", "now"}), 0u);
  sys_getconfignum("Shared", &number, 0);
  EXPECT_EQ(number, 2u);
  sys_getconfigstr("SharedText", text, "none");
  EXPECT_EQ(text, "now");

  sys_setconfignum("Shared", 3);
  sys_getconfignum("Shared", &number, 0);
  EXPECT_EQ(number, 3u);

  Factory::instance(Factory::RegistryAccessor);
  sys_getconfignum("Shared", &number, 7);
  EXPECT_EQ(number, 7u);
}

TEST(SettingsProcesses, SharedBlockOutlivesAWriterKilledHoldingItsMutex) {
  CMemConfigAccessor before;  // a process that has the block open throughout
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    CMemConfigAccessor accessor;
    accessor.writeSetting("BeforeKill", std::int32_t{41});
    CSharedMemoryUtil memory;
    if (!memory.Init(CMemConfigAccessor::kBlockSize)) ::_exit(2);
    memory.Lock(INFINITE);
    // The stamp half-written, as by a writer killed mid-way.
    static_cast<unsigned char*>(memory.GetData())[0] = 0;
    if (::write(ready[1], "x", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(writer, SIGKILL);
  int status;
  ::waitpid(writer, &status, 0);

  // The first to wait for the mutex after the kill finds it abandoned and
  // still gets the block.
  CSharedMemoryUtil fresh;
  EXPECT_TRUE(fresh.Init(CMemConfigAccessor::kBlockSize));
  EXPECT_TRUE(fresh.AlreadyExist());

  std::int32_t value = 0;
  EXPECT_TRUE(before.readSetting("BeforeKill", value, -1));
  EXPECT_EQ(value, 41);
  EXPECT_TRUE(before.writeSetting("AfterKill", std::int32_t{42}));
  EXPECT_EQ(runHelper({"/regconfig:0", "expect-num", "AfterKill", "42", "0"}), 0u);
  EXPECT_EQ(runHelper({"/regconfig:0", "set-num", "AfterKill", "43"}), 0u);
  EXPECT_TRUE(before.readSetting("AfterKill", value, -1));
  EXPECT_EQ(value, 43);
}

}  // namespace
