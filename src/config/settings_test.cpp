/*
 * Runs the settings calls and the raw registry helpers against a stored registry. Values are
 * written one way and read another: raw write then setting read, child process then parent, one
 * thread then a second, or a file renamed underneath. This checks above all that reads remembered
 * per thread do not hide a change. The tests use different value names, so that one test's writes
 * do not become another's stored settings.
 */
#include "foundation/settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/vault_test_environment.h"

namespace {

// The key behind the sys_ calls: a raw write here is what sys_getconfignum and sys_getconfigstr
// then read.
const char kConfig[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config";

// The size counts the terminating zero, so "abc" is stored as 4 bytes.
int writeText(const char* key, const char* name, const std::string& text) {
  return _WriteRegVal(key, name, REG_SZ, reinterpret_cast<const unsigned char*>(text.c_str()),
                      static_cast<std::uint32_t>(text.size() + 1));
}

TEST(Settings, NeverStoredSettingsGiveExactlyTheDefault) {
  unsigned int number = 1;
  // The default passes through an int32, where 4000000000 becomes -294967296, and must come back
  // unchanged.
  EXPECT_EQ(sys_getconfignum("LogTraceLevel", &number, 4000000000u), 1);
  EXPECT_EQ(number, 4000000000u);
  std::string text = "old";
  EXPECT_EQ(sys_getconfigstr("ServerRootDirectory", text, "C:\\Vault"), 1);
  EXPECT_EQ(text, "C:\\Vault");
  // A null default counts as an empty text. It differs from the default of the read before, so the
  // remembered "C:\\Vault" is not reused.
  EXPECT_EQ(sys_getconfigstr("ServerRootDirectory", text, nullptr), 1);
  EXPECT_EQ(text, "");
}

TEST(Settings, NumbersAndTextsRoundTrip) {
  ASSERT_EQ(writeText(kConfig, "Digits", "25"), 1);
  ASSERT_EQ(writeText(kConfig, "Letters", "abc"), 1);
  unsigned int number = 0;
  sys_getconfignum("Digits", &number, 9);
  EXPECT_EQ(number, 25u);
  // The stored text is not a number, so the read falls back to the default 9.
  sys_getconfignum("Letters", &number, 9);
  EXPECT_EQ(number, 9u);

  EXPECT_EQ(sys_setconfignum("Count", 4294967295u), 1);  // -1 as a 32-bit long
  sys_getconfignum("Count", &number, 0);
  EXPECT_EQ(number, 4294967295u);
  std::string text;
  sys_getconfigstr("Count", text, "");
  EXPECT_EQ(text, "4294967295");  // a REG_DWORD read as text

  EXPECT_EQ(sys_setconfigstr("Name", "vault one"), 1);
  sys_getconfigstr("Name", text, "");
  EXPECT_EQ(text, "vault one");
}

TEST(Settings, WritesAreSeenByASecondProcess) {
  ASSERT_EQ(vault_test::runInChild([] {
              sys_setconfignum("FromChild", 77);
              sys_setconfigstr("ChildText", "hello");
              return 0;
            }),
            0);
  unsigned int number = 0;
  sys_getconfignum("FromChild", &number, 0);
  EXPECT_EQ(number, 77u);
  std::string text;
  sys_getconfigstr("ChildText", text, "");
  EXPECT_EQ(text, "hello");

  // A value changed after the reader has read it once.
  sys_setconfignum("FromChild", 78);
  EXPECT_EQ(vault_test::runInChild([] {
              unsigned int seen = 0;
              sys_getconfignum("FromChild", &seen, 0);
              return seen == 78 ? 0 : 1;
            }),
            0);
  // The parent's thread still remembers 77, because writing 78 did not update its memory. Only a
  // mark that no longer holds makes the next read go to the store and find 79.
  ASSERT_EQ(vault_test::runInChild([] { return sys_setconfignum("FromChild", 79) == 1 ? 0 : 1; }), 0);
  sys_getconfignum("FromChild", &number, 0);
  EXPECT_EQ(number, 79u);
}

// exit() ends the main thread's thread_local objects before it runs the
// exit handlers; a handler reading a setting read into freed memory.
TEST(Settings, ExitHandlersStillReadSettings) {
  ASSERT_EQ(writeText(kConfig, "AtExit", "31"), 1);
  EXPECT_EQ(vault_test::runInChild([] {
              unsigned int number = 0;
              std::string text;
              // These reads create the thread's memories, so that there is something for exit to
              // destroy before the handler runs.
              sys_getconfignum("AtExit", &number, 0);
              sys_getconfigstr("AtExit", text, "");
              std::atexit([] {
                unsigned int again = 0;
                std::string textAgain;
                sys_getconfignum("AtExit", &again, 0);
                sys_getconfigstr("AtExit", textAgain, "");
                // The handler runs while the child is exiting, so it reports a wrong value through
                // the exit status, which the parent compares with 0.
                if (again != 31 || textAgain != "31") ::_exit(2);
              });
              std::exit(0);
              return 1;
            }),
            0);
}

// Reads are remembered per thread; none may hide a change.
TEST(Settings, RememberedReadsFollowDefaultsWritesAndEditsByHand) {
  unsigned int number = 0;
  sys_getconfignum("Remembered", &number, 5);
  EXPECT_EQ(number, 5u);
  // The default is remembered along with the value, so asking with 6 misses the entry made with 5.
  sys_getconfignum("Remembered", &number, 6);  // absent: the default asked for now
  EXPECT_EQ(number, 6u);
  sys_setconfignum("Remembered", 9);
  sys_getconfignum("Remembered", &number, 6);
  EXPECT_EQ(number, 9u);
  // A new thread starts with an empty memory, so this read has to come from the store.
  std::thread([] {
    unsigned int seen = 0;
    sys_getconfignum("Remembered", &seen, 0);
    EXPECT_EQ(seen, 9u);
  }).join();

  // A file replaced by hand is seen once the trust interval has passed.
  platform::registry_set_trust_interval(std::chrono::milliseconds(20));
  // Prepares a valid value file holding 12, to be renamed over the other one. The read that
  // follows remembers 9 under a fresh mark, and the rename bypasses the registry calls. The 40 ms
  // sleep outlasts the 20 ms interval, so the mark is checked against the store again.
  sys_setconfignum("Other", 12);
  const std::string dir = vault_test::root() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Tarnex/Tallowmir/Keldmoor/Config/";
  sys_getconfignum("Remembered", &number, 0);
  ASSERT_EQ(0, ::rename((dir + "@Other").c_str(), (dir + "@Remembered").c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  sys_getconfignum("Remembered", &number, 0);
  EXPECT_EQ(number, 12u);
  // The interval applies beyond this test, so it is set to one second for whatever runs next in
  // the process.
  platform::registry_set_trust_interval(std::chrono::seconds(1));
}

TEST(Settings, ReadRegValReadsOneValue) {
  unsigned char* data = nullptr;
  std::uint32_t type = 0;
  EXPECT_EQ(_ReadRegVal("SOFTWARE\\Nowhere", "X", &type, data), 0);
  EXPECT_EQ(data, nullptr);

  ASSERT_EQ(writeText("SOFTWARE\\Probe", "Three", "abc"), 1);
  EXPECT_EQ(_ReadRegVal("SOFTWARE\\Probe", "Three", &type, data), 4);
  EXPECT_EQ(type, REG_SZ);
  ASSERT_NE(data, nullptr);
  // The fifth byte lies past the 4 stored ones: the array is allocated one byte larger and zeroed,
  // so even a value stored without a terminator ends in zero.
  EXPECT_EQ(std::memcmp(data, "abc\0\0", 5), 0);

  // The array held on entry is freed (the sanitizer sees a leak otherwise).
  EXPECT_EQ(_ReadRegVal("SOFTWARE\\Probe", "Missing", &type, data), 0);
  EXPECT_EQ(data, nullptr);

  const std::uint32_t number = 0x01020304;
  ASSERT_EQ(_WriteRegVal("SOFTWARE\\Probe", "Number", REG_DWORD, reinterpret_cast<const unsigned char*>(&number), 4),
            1);
  EXPECT_EQ(_ReadRegVal("SOFTWARE\\Probe", "Number", &type, data), 4);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(std::memcmp(data, &number, 4), 0);
  delete[] data;

  // A key missing leaves the caller's array alone.
  unsigned char* kept = new unsigned char[1];
  EXPECT_EQ(_ReadRegVal("SOFTWARE\\Nowhere", "X", &type, kept), 0);
  EXPECT_NE(kept, nullptr);
  delete[] kept;
}

TEST(Settings, RegistryHelpersLogOtherFailures) {
  testing::internal::CaptureStdout();
  unsigned char* data = nullptr;
  std::uint32_t type = 0;
  // This fails at opening the key, with an error other than "not found", so the result is -1 and
  // not 0. The next call opens its key and fails at the value name, so its message carries both
  // key and value name.
  EXPECT_EQ(_ReadRegVal("SOFTWARE\\..\\Escape", "X", &type, data), -1);
  EXPECT_EQ(writeText("SOFTWARE\\Probe", "Bad/Name", "x"), -1);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("error opening registry key SOFTWARE\\..\\Escape"), std::string::npos) << log;
  EXPECT_NE(log.find("error opening registry key SOFTWARE\\Probe\\Bad/Name"), std::string::npos) << log;
}

}  // namespace
