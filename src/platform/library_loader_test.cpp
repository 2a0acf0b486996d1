#include "platform/library_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/last_error.h"
#include "tests/support/child_process.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::load_library;

TEST(LibraryLoader, WindowsNamesBecomeSharedObjects) {
  EXPECT_EQ("libMestrid.so", platform::library_file_name("Mestrid.dll"));
  EXPECT_EQ("libMestrid.so", platform::library_file_name("Mestrid.DLL"));
  EXPECT_EQ("libTibbolt.so", platform::library_file_name("Tibbolt"));
  EXPECT_EQ("libx.so", platform::library_file_name("libx.so"));
}

TEST(LibraryLoader, LoadsByNameAndBindsExport) {
  HMODULE module = load_library(vault_test::standin_dir(), "loaderprobe.DLL");  // any case
  ASSERT_NE(nullptr, module) << platform::last_loader_error();
  FARPROC proc = platform::get_proc_address(module, "probeValue");
  ASSERT_NE(nullptr, proc);
  EXPECT_EQ(4711, reinterpret_cast<int (*)()>(proc)());

  SetLastError(0);
  EXPECT_EQ(nullptr, platform::get_proc_address(module, "noSuchExport"));
  EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
  EXPECT_TRUE(platform::free_library(module));
}

TEST(LibraryLoader, MissingLibrary) {
  SetLastError(0);
  EXPECT_EQ(nullptr, load_library(vault_test::standin_dir(), "Absent.dll"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  EXPECT_EQ(nullptr, load_library("/no/such/dir", "LoaderProbe.dll"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
}

// exit() ends the main thread's thread_local objects before it runs the
// exit handlers; a failed load from a handler wrote into freed memory.
TEST(LibraryLoader, FailsCleanlyFromAnExitHandler) {
  EXPECT_EQ(0, vault_test::runInChild([] {
              load_library("/no/such/dir", "LoaderProbe.dll");
              std::atexit([] {
                if (load_library("/no/such/dir", "LoaderProbe.dll") || GetLastError() != ERROR_MOD_NOT_FOUND) {
                  ::_exit(2);
                }
                platform::last_loader_error();
              });
              std::exit(0);
              return 1;
            }));
}

TEST(LibraryLoader, NotALibrary) {
  std::string dir = vault_test::root() + "/libs";
  vault_test::write_file(dir + "/libBroken.so", "not an ELF file");
  EXPECT_EQ(nullptr, load_library(dir, "Broken.dll"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  EXPECT_FALSE(platform::last_loader_error().empty());
}

TEST(LibraryLoader, WindowsDirectoryIsMapped) {
  std::string dir = vault_test::root() + "/drives/c/Program/Lib";
  vault_test::make_dirs(dir);
  std::string source = vault_test::standin_dir() + "/libLoaderProbe.so";
  ASSERT_EQ(0, ::symlink(source.c_str(), (dir + "/libLoaderProbe.so").c_str()));
  HMODULE module = load_library("C:\\program\\lib", "LoaderProbe.dll");
  ASSERT_NE(nullptr, module) << platform::last_loader_error();
  platform::free_library(module);
  module = load_library("", "C:\\Program\\Lib\\LoaderProbe.dll");
  ASSERT_NE(nullptr, module) << platform::last_loader_error();
  platform::free_library(module);
}

}  // namespace
