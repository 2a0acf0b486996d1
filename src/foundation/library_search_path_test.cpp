/*
 * Checks the directory choice and the error texts of LibrarySearchPath against real files and
 * registry values. The fixture puts the probe library into two directories and points QO_PROG at
 * one of them; the tests then vary settings or files, load through a guard, and either call the
 * probe or compare the error text. As a guard keeps its choice, a changed setting counts only for
 * a new guard or one that has not chosen yet.
 */
#include "foundation/library_search_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "foundation/error.h"
#include "foundation/settings.h"
#include "platform/library_loader.h"
#include "platform/registry.h"
#include "tests/support/vault_test_environment.h"

namespace {

const char kLogicals[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals";

void defineProg(const std::string& dir) {
  // The length counts the terminating zero, which REG_SZ data carries. A failed ASSERT leaves only
  // this helper, not the calling test.
  ASSERT_EQ(1, _WriteRegVal(kLogicals, "QO_PROG", REG_SZ, reinterpret_cast<const unsigned char*>(dir.c_str()),
                            static_cast<std::uint32_t>(dir.size() + 1)));
}

// Puts the stand-in library into a directory under the drive C root.
void placeProbe(const std::string& dirUnderC) {
  const std::string dir = vault_test::root() + "/drives/c/" + dirUnderC;
  vault_test::make_dirs(dir);
  const std::string source = vault_test::standin_dir() + "/libLoaderProbe.so";
  ASSERT_EQ(0, ::symlink(source.c_str(), (dir + "/libLoaderProbe.so").c_str()));
}

// Calls the probe's export, proving which library was bound.
int probe(HMODULE module) {
  typedef int (*ProbeValue)();
  FARPROC proc = platform::get_proc_address(module, "probeValue");
  EXPECT_NE(nullptr, proc);
  const int value = proc ? reinterpret_cast<ProbeValue>(proc)() : 0;
  // The handle is spent after this, so a second probe needs a second load.
  platform::free_library(module);
  return value;
}

// Runs the body and returns the text of the VaultUtilities::Error it throws, checking module and
// message number on the way. A body that throws nothing yields "no failure", which matches none of
// the expected texts.
std::string failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const VaultUtilities::Error& e) {
    EXPECT_EQ(1, e.getModuleId());
    EXPECT_EQ(4099u, e.getErrorId());
    return e.what();
  }
  return "no failure";
}

class LibrarySearchPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    placeProbe("vault/prog");
    placeProbe("local");
    defineProg("C:\\Vault\\Prog");  // matched without regard to case
  }
};

TEST_F(LibrarySearchPathTest, ByDefaultLoadsFromTheProgramDirectory) {
  LibrarySearchPath guard;
  EXPECT_FALSE(guard.directorySet());
  EXPECT_EQ(4711, probe(guard.loadVaultLibrary("LoaderProbe.dll")));
  EXPECT_TRUE(guard.directorySet());
  EXPECT_EQ("C:\\Vault\\Prog\\", guard.directory());

  // The choice holds for the guard's life: later loads read no settings.
  ASSERT_EQ(1, sys_setconfignum("UseLocalLibraries", 1));
  // Either change would break a fresh choice: mode 1 sets no directory, and C:\missing does not
  // exist.
  defineProg("C:\\missing");
  EXPECT_EQ(4711, probe(guard.loadVaultLibrary(std::string("LoaderProbe.dll"))));

  // A new guard chooses again.
  LibrarySearchPath next;
  // Mode 1 is still in force, so this guard searches the default place; had it tried C:\missing,
  // the text would be the directory one with err=3.
  EXPECT_EQ("Could not load pool DLL: 'LoaderProbe.dll', err=126", failureOf([&] { next.loadVaultLibrary("LoaderProbe.dll"); }));
}

TEST_F(LibrarySearchPathTest, UseLocalLibrariesOneKeepsTheDefaultAndReadsAgain) {
  ASSERT_EQ(1, sys_setconfignum("UseLocalLibraries", 1));
  LibrarySearchPath guard;
  // The default is the shared library's own directory, where no probe lies.
  EXPECT_EQ("Could not load pool DLL: 'LoaderProbe.dll', err=126", failureOf([&] { guard.loadVaultLibrary("LoaderProbe.dll"); }));
  EXPECT_FALSE(guard.directorySet());
  EXPECT_EQ("", guard.directory());

  // The failed load left directorySet_ false, so the same guard reads the settings again and now
  // takes the program directory.
  ASSERT_EQ(1, sys_setconfignum("UseLocalLibraries", 0));
  EXPECT_EQ(4711, probe(guard.loadVaultLibrary("LoaderProbe.dll")));
  EXPECT_EQ("C:\\Vault\\Prog\\", guard.directory());
}

TEST_F(LibrarySearchPathTest, UseLocalLibrariesTwoTakesItsPath) {
  ASSERT_EQ(1, sys_setconfignum("UseLocalLibraries", 2));
  // A missing program directory shows that mode 2 does not consult QO_PROG.
  defineProg("C:\\missing");
  ASSERT_EQ(1, sys_setconfigstr("UseLocalLibrariesPath", "C:\\local"));
  {
    LibrarySearchPath guard;
    EXPECT_EQ(4711, probe(guard.loadVaultLibrary("LoaderProbe.dll")));
    EXPECT_EQ("C:\\local", guard.directory());
  }
  ASSERT_EQ(1, sys_setconfigstr("UseLocalLibrariesPath", vault_test::standin_dir().c_str()));
  {
    LibrarySearchPath guard;
    EXPECT_EQ(4711, probe(guard.loadVaultLibrary("LoaderProbe.dll")));
  }
  ASSERT_EQ(1, sys_setconfigstr("UseLocalLibrariesPath", ""));  // the default search
  LibrarySearchPath guard;
  EXPECT_EQ("Could not load pool DLL: 'LoaderProbe.dll', err=126", failureOf([&] { guard.loadVaultLibrary("LoaderProbe.dll"); }));
  // An empty path still counts as a choice: the flag is set before the loader runs, so the failed
  // load does not undo it.
  EXPECT_TRUE(guard.directorySet());
}

TEST_F(LibrarySearchPathTest, Failures) {
  const struct {
    const char* prog;  // nullptr: QO_PROG left as the fixture defines it
    const char* name;
    const char* failure;
  } cases[] = {
      {nullptr, "Absent.dll", "Could not load pool DLL: 'Absent.dll', err=126"},
      {"C:\\missing", "LoaderProbe.dll", "Could not set DLL directory: 'C:\\missing\\', err=3"},
      {"", "LoaderProbe.dll", "Could not set DLL directory: 'QO_PROG:\\', err=123"},  // not defined
      {"QO_PROG:", "LoaderProbe.dll", "Could not set DLL directory: 'QO_PROG:\\', err=123"},  // a cycle translates once
      {nullptr, "..\\local\\LoaderProbe.dll", "Could not load pool DLL: '..\\local\\LoaderProbe.dll', err=123"},
      {nullptr, "C:\\local\\LoaderProbe.dll", "Could not load pool DLL: 'C:\\local\\LoaderProbe.dll', err=123"},
      {nullptr, "/tmp/libLoaderProbe.so", "Could not load pool DLL: '/tmp/libLoaderProbe.so', err=123"},
      {nullptr, "", "Could not load pool DLL: '', err=123"},
  };
  // Each case takes a new guard, since a kept choice would hide the next prog. A name that is not
  // plain gives 123 before a directory is chosen, and an absent library gives 126 from the loader.
  // For C:\missing the translated text is "C:\missing\", whose stat fails, hence 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defineProg(c.prog ? c.prog : "C:\\Vault\\Prog");
    LibrarySearchPath guard;
    EXPECT_EQ(c.failure, failureOf([&] { guard.loadVaultLibrary(c.name); }));
  }
  vault_test::write_file(vault_test::root() + "/drives/c/afile", "x");
  defineProg("C:\\afile");
  LibrarySearchPath guard;
  // The path exists but is a file, so existingDirectory answers ERROR_DIRECTORY, 267, rather than
  // 3.
  EXPECT_EQ("Could not set DLL directory: 'C:\\afile\\', err=267", failureOf([&] { guard.loadVaultLibrary("LoaderProbe.dll"); }));
  // The null check comes before the directory choice, so the unusable QO_PROG does not show here.
  EXPECT_EQ("Unexpected nullptr name of the library to load.",
            failureOf([&] { guard.loadVaultLibrary(static_cast<const char*>(nullptr)); }));
}

TEST_F(LibrarySearchPathTest, TheLoadersReasonIsTheCause) {
  vault_test::write_file(vault_test::root() + "/drives/c/vault/prog/libBroken.so", "not an ELF file");
  LibrarySearchPath guard;
  try {
    guard.loadVaultLibrary("Broken.dll");
    FAIL() << "loaded a broken library";
  } catch (const VaultUtilities::Error& e) {
    EXPECT_STREQ("Could not load pool DLL: 'Broken.dll', err=126", e.what());
    // ASSERT rather than EXPECT: front() on an empty list is undefined.
    ASSERT_EQ(1u, e.getCausingErrors().size());
    EXPECT_FALSE(e.getCausingErrors().front().getErrorMessage().empty());
  }
}

}  // namespace
