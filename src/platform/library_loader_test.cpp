#include "platform/library_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/last_error.h"
#include "tests/support/child_process.h"
#include "tests/support/group_account.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::load_library;

// The .dll ending is dropped in either case, a bare name gets the same prefix and suffix, and a
// name already in the libx.so form passes through unchanged.
TEST(LibraryLoader, WindowsNamesBecomeSharedObjects) {
  EXPECT_EQ("libMestrid.so", platform::library_file_name("Mestrid.dll"));
  EXPECT_EQ("libMestrid.so", platform::library_file_name("Mestrid.DLL"));
  EXPECT_EQ("libTibbolt.so", platform::library_file_name("Tibbolt"));
  EXPECT_EQ("libx.so", platform::library_file_name("libx.so"));
}

TEST(LibraryLoader, LoadsByNameAndBindsExport) {
  // The file on disk is spelled libLoaderProbe.so, so this only succeeds when the directory is
  // searched without regard to case.
  HMODULE module = load_library(vault_test::standin_dir(), "loaderprobe.DLL");  // any case
  ASSERT_NE(nullptr, module) << platform::last_loader_error();
  FARPROC proc = platform::get_proc_address(module, "probeValue");
  ASSERT_NE(nullptr, proc);
  EXPECT_EQ(4711, reinterpret_cast<int (*)()>(proc)());

  // Cleared first, so that the code checked below must come from the failed lookup and not from an
  // earlier call.
  SetLastError(0);
  EXPECT_EQ(nullptr, platform::get_proc_address(module, "noSuchExport"));
  EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
  EXPECT_TRUE(platform::free_library(module));
}

TEST(LibraryLoader, MissingLibrary) {
  SetLastError(0);
  EXPECT_EQ(nullptr, load_library(vault_test::standin_dir(), "Absent.dll"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  // A missing directory gives the same code as a missing file in an existing directory.
  EXPECT_EQ(nullptr, load_library("/no/such/dir", "LoaderProbe.dll"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
}

// exit() ends the main thread's thread_local objects before it runs the
// exit handlers; a failed load from a handler wrote into freed memory.
TEST(LibraryLoader, FailsCleanlyFromAnExitHandler) {
  EXPECT_EQ(0, vault_test::runInChild([] {
              // This failure comes before exit() so that the loader has already used its
              // per-thread state when the handler fails a second time.
              load_library("/no/such/dir", "LoaderProbe.dll");
              std::atexit([] {
                // _exit leaves at once with 2, since calling exit() again from inside an exit
                // handler is undefined.
                if (load_library("/no/such/dir", "LoaderProbe.dll") || GetLastError() != ERROR_MOD_NOT_FOUND) {
                  ::_exit(2);
                }
                // The text itself does not matter here; the call must merely survive after the
                // thread's objects are gone.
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
  // A file that exists but cannot be loaded shares its code with a missing one, so only the
  // loader's text tells them apart.
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  EXPECT_FALSE(platform::last_loader_error().empty());
}

TEST(LibraryLoader, WindowsDirectoryIsMapped) {
  std::string dir = vault_test::root() + "/drives/c/Program/Lib";
  vault_test::make_dirs(dir);
  std::string source = vault_test::standin_dir() + "/libLoaderProbe.so";
  ASSERT_EQ(0, ::symlink(source.c_str(), (dir + "/libLoaderProbe.so").c_str()));
  // The folder was made as Program/Lib and is asked for as program\lib, so the drive mapping must
  // ignore case too.
  HMODULE module = load_library("C:\\program\\lib", "LoaderProbe.dll");
  ASSERT_NE(nullptr, module) << platform::last_loader_error();
  platform::free_library(module);
  // With no directory given, the one inside the name decides.
  module = load_library("", "C:\\Program\\Lib\\LoaderProbe.dll");
  ASSERT_NE(nullptr, module) << platform::last_loader_error();
  platform::free_library(module);
}

// A root process loads a library only where only root may change it and
// lead its name elsewhere; elsewhere none of its code runs, and the
// refusal names the file or folder and who may write it.
TEST(LibraryLoader, RootLoadsOnlyWhatOnlyRootMayChange) {
  passwd nobody{};
  gid_t nogroup = 0;
  if (!vault_test::group_account(nobody, nogroup)) GTEST_SKIP() << "needs root and the account nobody";
  // The later rows each loosen one thing of the first: the folder's owner, the folder's group
  // access, or the file's group access.
  struct Case {
    const char* name;
    uid_t folderOwner;
    gid_t folderGroup;
    mode_t folderMode;
    gid_t fileGroup;
    mode_t fileMode;
    const char* refusal;  // null: loaded
  } cases[] = {
      {"root's alone", 0, 0, 0755, 0, 0755, nullptr},
      {"in an account's folder", nobody.pw_uid, 0, 0755, 0, 0755, "/lib1' is account nobody's"},
      {"in a folder a group may write", 0, nogroup, 02775, 0, 0755, "/lib2' may be written by group nogroup"},
      {"a file a group may write", 0, 0, 0755, nogroup, 0775, "/lib3/libLoadMark.so' may be written by group nogroup"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders are numbered from 0 in row order, so the second row uses lib1. The refusal texts
    // contain these numbers and must change when rows are moved.
    const std::string dir = vault_test::root() + "/lib" + std::to_string(n++), file = dir + "/libLoadMark.so";
    vault_test::make_dirs(dir);
    std::filesystem::copy_file(vault_test::standin_dir() + "/libLoadMark.so", file);
    ASSERT_EQ(::chown(dir.c_str(), c.folderOwner, c.folderGroup), 0);
    // The modes are set outright, so the umask of the test process has no say in them.
    ASSERT_EQ(::chmod(dir.c_str(), c.folderMode), 0);
    ASSERT_EQ(::chown(file.c_str(), 0, c.fileGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    SetLastError(0);
    HMODULE module = load_library(dir, "LoadMark.dll");
    // The mark file shows whether the library's code ran. A null handle alone would not prove
    // that, since a library can run its constructors and be unloaded again.
    EXPECT_EQ(std::filesystem::exists(file + ".loaded"), c.refusal == nullptr);
    if (!c.refusal) {
      EXPECT_NE(nullptr, module) << platform::last_loader_error();
      if (module) platform::free_library(module);
      continue;
    }
    EXPECT_EQ(nullptr, module);
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    // The opening quote is added here and the closing one is part of the row's text, so the whole
    // path has to match.
    EXPECT_NE(platform::last_loader_error().find("'" + vault_test::root() + c.refusal), std::string::npos)
        << platform::last_loader_error();
  }
}

}  // namespace
