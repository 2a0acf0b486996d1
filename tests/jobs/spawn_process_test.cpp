// sys_spawn starting a real program that records its argument vector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/process_services.h"
#include "platform/handle_table.h"
#include "platform/process.h"
#include "foundation/settings.h"
#include "platform/registry.h"
#include "platform/sync_objects.h"
#include "tests/support/vault_test_environment.h"

namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits for the process and closes its handle; its exit code.
DWORD finish(HANDLE process) {
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 10000));
  DWORD code = 999;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper as a program under C:\Vault Bin, reached by a logical name too.
    const std::string bin = vault_test::root() + "/drives/c/Vault Bin";
    vault_test::make_dirs(bin);
    const std::string helper = vault_test::helper_dir() + "/platform_ipc_helper";
    ASSERT_EQ(0, ::symlink(helper.c_str(), (bin + "/helper").c_str()));
    // A logical name's directory is not quoted by the translation: one without blanks.
    vault_test::make_dirs(vault_test::root() + "/drives/c/Bin");
    ASSERT_EQ(0, ::symlink(helper.c_str(), (vault_test::root() + "/drives/c/Bin/helper").c_str()));
    const char dir[] = "C:\\Bin";
    ASSERT_EQ(1, _WriteRegVal("SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals", "QO_BIN", REG_SZ,
                              reinterpret_cast<const unsigned char*>(dir), sizeof dir));
    out_ = vault_test::root() + "/args.txt";
  }
  std::string out_;
};

TEST_F(SpawnTest, ArgumentsArriveWholeAndLogicalNamesAreTranslated) {
  for (const char* program : {"\"C:\\Vault Bin\\helper.exe\"", "QO_BIN:helper"}) {
    const std::string command = std::string(program) + " write-args " + out_ + " \"two words\" a\\\"b \"$(id);x\"";
    unsigned int pid = 7;
    __procinfo info{};
    ASSERT_EQ(1, sys_spawn(command.c_str(), &pid, nullptr, nullptr, nullptr, &info)) << program;
    EXPECT_NE(0u, pid);
    EXPECT_EQ(0, info.state);
    EXPECT_EQ(0u, finish(info.process));
    EXPECT_EQ((std::vector<std::string>{"two words", "a\"b", "$(id);x"}), linesOf(out_)) << program;
    std::remove(out_.c_str());
  }
  // Without a record the process runs on, its handle closed here.
  unsigned int pid = 0;
  ASSERT_EQ(1, sys_spawn(("QO_BIN:helper write-args " + out_ + " one").c_str(), &pid, nullptr, nullptr, nullptr,
                         nullptr));
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process != nullptr) finish(process);
}

TEST_F(SpawnTest, MissingProgramGivesZeroAndTheOsErrorLine) {
  testing::internal::CaptureStdout();
  unsigned int pid = 7;
  __procinfo info{5, nullptr};
  EXPECT_EQ(0, sys_spawn("\"C:\\Vault Bin\\absent.exe\" x", &pid, nullptr, nullptr, nullptr, &info));
  EXPECT_EQ(0u, pid);
  EXPECT_EQ(-1, info.state);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("-E-0005 O/S error: ")) << log;
}

}  // namespace
