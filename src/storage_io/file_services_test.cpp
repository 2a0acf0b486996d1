#include "storage_io/file_services.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/shell_file_operation.h"
#include "storage_io/file_services_auto_handle.h"
#include "storage_io/file_services_provider.h"
#include "storage_io/system_event_report.h"
#include "storage_io/volume_helpers.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

using VaultStorageApi::FileServicesMode;

// Exposes the provider choice.
class ProviderProbe : public FileServices {
 public:
  // The number comes from the implementation that was chosen, not from the kind asked for, so a
  // plug-in replaced by the local fall-back shows as 1.
  int kind(const char* path) { return getProvider(path)->getMode(); }
  int kind(const char* first, const char* second) { return getProvider(first, second)->getMode(); }
  int kind(const WCHAR* path) { return getProvider(path)->getMode(); }
};

// The temporary is made only for its constructor's effect on the process mode, which outlasts it.
// The cast lets numbers outside the enumeration through, such as 7 and -5.
void setMode(int mode) { FileServices(static_cast<FileServicesMode>(mode)); }

// Call this before the first use of a plug-in kind: a provider is made once, and changing the
// directory afterwards does not reload it.
void loadPluginsFrom(const std::string& directory) {
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", directory.c_str());
}

// Records the sleeps of the retry rules instead of waiting.
struct FakeSleeps {
  // Static, so that the lambda below can reach it without a capture. No constructor clears it, so
  // the sleeps of several FakeSleeps objects in one process add up.
  static std::vector<DWORD>& taken() {
    static std::vector<DWORD> milliseconds;
    return milliseconds;
  }
  FakeSleeps() {
    // Starts from the system source and replaces only the sleep, so the other time functions keep
    // working.
    os_time::Source source = os_time::systemSource();
    source.sleep = [](DWORD milliseconds) { taken().push_back(milliseconds); };
    saved = os_time::setSource(source);
  }
  ~FakeSleeps() { os_time::setSource(saved); }
  os_time::Source saved;
};

// Collects the event-log reports of the file services.
struct EventReports {
  EventReports() {
    // The sink captures this, so the object must stay in place and alive until its destructor puts
    // the former sink back.
    saved = VaultStorageApi::setSystemEventSink([this](const VaultUtilities::Error& error) { texts.push_back(error.what()); });
  }
  ~EventReports() { VaultStorageApi::setSystemEventSink(saved); }
  std::vector<std::string> texts;
  VaultStorageApi::SystemEventSink saved;
};

class FileServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This directory appears to the code under test as C:\Data, and the next one as the share
    // \\server\share.
    vault_test::make_dirs(vault_test::root() + "/drives/c/Data");
    vault_test::make_dirs(vault_test::root() + "/unc/server/share");
    loadPluginsFrom(vault_test::standin_dir());
  }

  static std::string posix(const std::string& relative) { return vault_test::root() + "/drives/c/" + relative; }

  FileServicesHandle create(const char* name, DWORD access, DWORD share, DWORD disposition) {
    return services.__CreateFile(name, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                                 FileServicesHandle());
  }

  FileServices services;
};

TEST_F(FileServicesTest, ProviderByModeAndPath) {
  const char* local = "C:\\Data\\a.dat";
  const char* unc = "\\\\server\\share\\a.dat";
  const char* cloud = "cloud:bucket\\a.dat";
  struct Case {
    int mode;
    int local, unc, cloud, none;
  };
  // The columns after the mode are the kinds expected for the local, UNC, cloud and null path.
  // Mode 0 decides by path, and -1 does the same except that a UNC path gets 1. Modes 1, 2, 3 and
  // 5 ignore the path, while 7 and -5 name no provider and end at 3.
  const Case cases[] = {
      {0, 1, 2, 5, 1}, {-1, 1, 1, 5, 1}, {1, 1, 1, 1, 1}, {2, 2, 2, 2, 2},
      {3, 3, 3, 3, 3}, {5, 5, 5, 5, 5},  {7, 3, 3, 3, 3},  {-5, 3, 3, 3, 3},
  };
  ProviderProbe probe;
  for (const Case& c : cases) {
    setMode(c.mode);
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    EXPECT_EQ(c.local, probe.kind(local));
    EXPECT_EQ(c.unc, probe.kind(unc));
    EXPECT_EQ(c.cloud, probe.kind(cloud));
    EXPECT_EQ(c.none, probe.kind(static_cast<const char*>(nullptr)));
  }

  // Two paths: the UNC rule needs both, the REST rule either.
  struct PairCase {
    int mode;
    const char* first;
    const char* second;
    int kind;
  };
  // A null path counts as not UNC, so UNC with null gives 1, yet cloud with null still gives 5.
  // The rows with modes -1 and 3 show that the mode comes before the rule for pairs.
  const PairCase pairs[] = {
      {0, unc, local, 1}, {0, unc, unc, 2},  {0, local, cloud, 5}, {0, cloud, nullptr, 5},
      {0, unc, nullptr, 1}, {-1, unc, unc, 1}, {3, unc, unc, 3},     {0, nullptr, nullptr, 1},
  };
  for (const PairCase& p : pairs) {
    setMode(p.mode);
    EXPECT_EQ(p.kind, probe.kind(p.first, p.second))
        << p.mode << " " << (p.first ? p.first : "null") << " " << (p.second ? p.second : "null");
  }

  // Set again so that the wide-character checks do not depend on the last row of the table. The
  // wide overload must choose the same kinds as the narrow one.
  setMode(0);
  EXPECT_EQ(2, probe.kind(u"\\\\server\\share\\w.dat"));
  EXPECT_EQ(5, probe.kind(u"cloud:bucket\\w.dat"));
  EXPECT_EQ(1, probe.kind(u"C:\\w.dat"));
}

TEST_F(FileServicesTest, ModeComesFromTheSettingOnce) {
  // Has to come before the first provider choice. The fixture's own FileServices already exists
  // here, but making it without a mode has not fixed the process mode.
  sys_setconfignum("FileServicesMode", 3);
  ProviderProbe probe;
  EXPECT_EQ(3, probe.kind("C:\\Data\\a.dat"));
  sys_setconfignum("FileServicesMode", 1);
  EXPECT_EQ(3, probe.kind("C:\\Data\\a.dat"));  // read once per process
  EXPECT_EQ(3, FileServicesModeSetting::instance().mode.load());
}

TEST_F(FileServicesTest, RegistryKindsOutsideTheRangeArePlainWin32) {
  // The argument is a provider kind and not a mode, so 0 does not mean automatic here.
  for (int kind : {0, 6, -1}) EXPECT_EQ(3, FileServiceProviders::getProviderApi(kind)->getMode()) << kind;
  EXPECT_EQ(1, FileServiceProviders::getProviderApi(1)->getMode());
  // Compares the pointers, not the modes: both calls must return the same object, because the
  // provider is made once.
  EXPECT_EQ(FileServiceProviders::getProviderApi(3), FileServiceProviders::getProviderApi(3));
}

TEST_F(FileServicesTest, MissingUncPluginFallsBackToLocal) {
  vault_test::make_dirs(vault_test::root() + "/empty");
  // Replaces the directory set by SetUp, and must do so before the probe makes the UNC provider.
  loadPluginsFrom(vault_test::root() + "/empty");
  ProviderProbe probe;
  EXPECT_EQ(1, probe.kind("\\\\server\\share\\a.dat"));

  // The local implementation has to serve the share itself, not merely be chosen. CREATE_NEW
  // succeeds only if the file was not there before.
  FileServicesHandle handle = create("\\\\server\\share\\a.dat", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(handle));
  EXPECT_TRUE(services.__CloseHandle(handle));
  EXPECT_TRUE(qo_FileExists(nullptr, "\\\\server\\share\\a.dat"));
}

TEST_F(FileServicesTest, PluginsComeFromTheProgramDirectoryByDefault) {
  const std::string prog = vault_test::root() + "/drives/c/Prog";
  vault_test::make_dirs(prog);
  ASSERT_EQ(0, ::symlink((vault_test::standin_dir() + "/libZimbrel.so").c_str(), (prog + "/libZimbrel.so").c_str()));
  const char dir[] = "C:\\Prog";
  // sizeof counts the closing zero, which belongs to the data of a REG_SZ value.
  ASSERT_EQ(1, _WriteRegVal("SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals", "QO_PROG", REG_SZ,
                            reinterpret_cast<const unsigned char*>(dir), sizeof dir));
  sys_setconfignum("UseLocalLibraries", 0);
  ProviderProbe probe;
  EXPECT_EQ(2, probe.kind("\\\\server\\share\\a.dat"));  // the stand-in, not the local fall-back
}

TEST_F(FileServicesTest, PluginWithoutEntryPointFailsEveryTime) {
  // The libraries in this directory load but lack the export, so the local fall-back, which covers
  // only a failed load, does not apply.
  loadPluginsFrom(vault_test::standin_dir() + "/noexport");
  // The second round shows that a failed construction leaves no half-made provider behind: the
  // same error must come again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      services.__PathFileExists("cloud:bucket\\x");
      FAIL() << "no error";
    } catch (const std::exception& error) {
      // 127 is the Win32 code for a procedure that was not found, taken from GetLastError after
      // the failed lookup.
      EXPECT_STREQ("Factory method has not been found in 'Nephtor.dll' : (127)", error.what());
    }
  }
}

TEST_F(FileServicesTest, UncPluginServesTheShare) {
  FileServicesHandle handle = create("\\\\server\\share\\x.dat", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(handle));
  // A 2 here proves that the plug-in made the handle; the local fall-back would also have created
  // the file, but would answer 1.
  EXPECT_EQ(2, handle.api()->getMode());
  DWORD written = 0;
  ASSERT_TRUE(services.__WriteFile(handle, "share", 5, &written, nullptr));
  EXPECT_TRUE(services.__CloseHandle(handle));
  EXPECT_TRUE(qo_FileExists(nullptr, "\\\\server\\share\\x.dat"));
  // Looks past the file services at the real disk, where access returns 0 if the file exists.
  EXPECT_EQ(0, ::access((vault_test::root() + "/unc/server/share/x.dat").c_str(), F_OK));
}

TEST_F(FileServicesTest, SetApiObserverReachesProviders) {
  int calls = 0;
  // The observer receives the operation as a callable but does not run it, and its false result
  // becomes the answer to whether to try again.
  VaultStorageApi::ApiObserver observer = [&calls](boost::function<bool()>) {
    ++calls;
    return false;
  };
  // Mode -1 is neither 0 nor a key of the provider map, so no provider receives the observer.
  services.setApiObserver(VaultStorageApi::FileServicesModeAutoNoUNC, observer);
  EXPECT_TRUE(FileServiceProviders::getProviderApi(1)->getApiObserver().empty());
  services.setApiObserver(VaultStorageApi::FileServicesModeAuto, observer);
  for (int kind : {1, 2, 3, 5}) EXPECT_FALSE(FileServiceProviders::getProviderApi(kind)->getApiObserver().empty());

  // The local provider's retry decision goes to the observer: no wait, no retry.
  FakeSleeps sleeps;
  EventReports events;
  vault_test::write_file(posix("Data/held.dat"), "x");
  // A share mode of 0 denies every other use, so the delete below conflicts even though it comes
  // from the same process.
  FileServicesHandle held = create("C:\\Data\\held.dat", GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(held));
  EXPECT_FALSE(services.__DeleteFile("C:\\Data\\held.dat"));
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(FakeSleeps::taken().empty());
  // The observer suppresses the retry but not the report: the final failure still reaches the
  // event log once.
  EXPECT_EQ(1u, events.texts.size());
  services.__CloseHandle(held);
}

TEST_F(FileServicesTest, CreateRecordAndClose) {
  // The inherit flag is set to TRUE so that the check below can tell a copied structure from a
  // zeroed one.
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  FileServicesHandle handle = services.__CreateFile("C:\\Data\\r.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                                    &security, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                    FileServicesHandle());
  ASSERT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(handle));
  EXPECT_EQ(1, handle.api()->getMode());
  const HandleRecreationInfo& info = handle.getHandleRecreationInfo();
  EXPECT_EQ("C:\\Data\\r.dat", info.fileName);
  EXPECT_EQ(GENERIC_READ | GENERIC_WRITE, info.desiredAccess);
  EXPECT_EQ(FILE_SHARE_READ, info.shareMode);
  EXPECT_EQ(TRUE, info.securityAttributes.bInheritHandle);
  EXPECT_EQ(CREATE_ALWAYS, info.creationDisposition);
  EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, info.flagsAndAttributes);
  EXPECT_EQ(FileServicesHandle::kNoInstance, handle.getInstanceId());

  // The copy has the same raw handle but its own record, so closing the original leaves the copy
  // with a value that is no longer valid.
  FileServicesHandle copy = handle;
  EXPECT_TRUE(services.__CloseHandle(handle));
  EXPECT_EQ(nullptr, static_cast<void*>(handle));
  // Closing only marks the record as absent. The old field values and the provider stay readable,
  // so hasRecreationInfo, not the fields, tells whether the record counts.
  EXPECT_FALSE(handle.hasRecreationInfo());
  EXPECT_EQ(GENERIC_READ | GENERIC_WRITE, handle.getHandleRecreationInfo().desiredAccess);
  EXPECT_TRUE(handle.api());

  // A second close through the stale copy fails and keeps its record.
  EXPECT_FALSE(services.__CloseHandle(copy));
  // The raw value is cleared even though the close failed, so a further use cannot hit a handle
  // that has since been given the same number.
  EXPECT_EQ(nullptr, static_cast<void*>(copy));
  EXPECT_TRUE(copy.hasRecreationInfo());
}

// The shell calls pass through to the provider the paths choose, with the
// caller's lists and buffers as given.
TEST_F(FileServicesTest, ShellOperationsAndSpecialFoldersAndCredentials) {
  vault_test::write_file(posix("Data/a.txt"), "a");
  vault_test::write_file(posix("Data/b.txt"), "b");
  vault_test::make_dirs(posix("Copy"));
  SHFILEOPSTRUCTA copy{};
  copy.wFunc = FO_COPY;
  // The literal's own closing zero supplies the second of the two bytes. Checking b.txt afterwards
  // proves that the list was read beyond its first name.
  copy.pFrom = "C:\\Data\\a.txt\0C:\\Data\\b.txt\0";  // a list ends in two zero bytes
  copy.pTo = "C:\\Copy\0";
  copy.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  EXPECT_EQ(0, services.__SHFileOperation(&copy));
  EXPECT_EQ("b", vault_test::file_contents(posix("Copy/b.txt")));
  SHFILEOPSTRUCTA remove{};
  remove.wFunc = FO_DELETE;
  remove.pFrom = "C:\\Copy\\a.txt\0";
  remove.fFlags = copy.fFlags;
  EXPECT_EQ(0, services.__SHFileOperation(&remove));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, services.__GetFileAttributes("C:\\Copy\\a.txt"));
  // Deleting the one file must leave its directory in place.
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, services.__GetFileAttributes("C:\\Copy") & FILE_ATTRIBUTE_DIRECTORY);

  char path[MAX_PATH] = {};
  EXPECT_TRUE(services.__SHGetSpecialFolderPath(nullptr, path, CSIDL_COMMON_APPDATA, FALSE));
  EXPECT_STREQ("C:\\ProgramData", path);
  char unterminated[MAX_PATH];
  std::memset(unterminated, 'x', sizeof unterminated);  // read no further than a path can be long
  EXPECT_TRUE(services.__SHGetSpecialFolderPath(nullptr, unterminated, CSIDL_WINDOWS, FALSE));
  EXPECT_STREQ("C:\\Windows", unterminated);

  // The local provider keeps no credentials: the call changes nothing and takes null parts.
  services.addRestCredentials("C:\\Data", "user", "secret", nullptr);
  services.addRestCredentials(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ("a", vault_test::file_contents(posix("Data/a.txt")));
}

TEST_F(FileServicesTest, FailedCreateIsReportedAndKeepsItsError) {
  EventReports events;
  testing::internal::CaptureStdout();
  FileServicesHandle handle = create("C:\\Nowhere\\x.dat", GENERIC_READ, 0, OPEN_EXISTING);
  // Saved at once, because fetching the captured output may itself change the last error.
  const DWORD error = GetLastError();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(INVALID_HANDLE_VALUE, static_cast<void*>(handle));
  // The directory is missing, not just the file, hence path not found; the missing name in an
  // existing directory below gives file not found.
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, error);
  // A failed create still returns a handle that knows its provider, which lets it be passed to
  // later calls, but it carries no record for opening the file again.
  EXPECT_EQ(1, handle.api()->getMode());
  EXPECT_FALSE(handle.hasRecreationInfo());
  ASSERT_EQ(1u, events.texts.size());
  // The line break before the closing bracket belongs to the system's message text, so it is part
  // of the expected string.
  EXPECT_EQ("Could not Create File (File: C:\\Nowhere\\x.dat ; Error: The system cannot find the path specified.\r\n)",
            events.texts[0]);
  EXPECT_NE(std::string::npos, log.find("Could not Create File (File: C:\\Nowhere\\x.dat")) << log;

  // Missing names make GetFileAttributes report; PathFileExists stays quiet.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, services.__GetFileAttributes("C:\\Data\\none"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_EQ(2u, events.texts.size());
  EXPECT_EQ(0, events.texts[1].find("Could not Get File Attributes (File: C:\\Data\\none"));
  EXPECT_FALSE(services.__PathFileExists("C:\\Data\\none"));
  EXPECT_EQ(2u, events.texts.size());
}

TEST_F(FileServicesTest, PlainProviderNeverRetriesNorReports) {
  // Must come before the first create, since the handle keeps the provider that made it. The same
  // conflict and missing file that are reported under the local provider must here yield only
  // their error codes.
  setMode(3);
  FakeSleeps sleeps;
  EventReports events;
  vault_test::write_file(posix("Data/held.dat"), "x");
  FileServicesHandle held = create("C:\\Data\\held.dat", GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(held));
  EXPECT_EQ(3, held.api()->getMode());
  EXPECT_FALSE(services.__DeleteFile("C:\\Data\\held.dat"));
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, services.__GetFileAttributes("C:\\Data\\none"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  FileServicesHandle failed = create("C:\\Data\\none", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_EQ(INVALID_HANDLE_VALUE, static_cast<void*>(failed));
  EXPECT_EQ(3, failed.api()->getMode());
  EXPECT_FALSE(failed.hasRecreationInfo());
  EXPECT_TRUE(FakeSleeps::taken().empty());
  EXPECT_TRUE(events.texts.empty());
  services.__CloseHandle(held);
}

TEST_F(FileServicesTest, HandleWithoutProviderThrows) {
  FileServicesHandle none;
  EXPECT_EQ(nullptr, static_cast<void*>(none));
  EXPECT_FALSE(none.hasRecreationInfo());
  char buffer[4];
  DWORD read = 0;
  // The calls take the provider from the handle, so an empty handle leaves them nothing to call
  // and they must throw rather than return FALSE.
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { services.__ReadFile(none, buffer, 4, &read, nullptr); },
           [&] { services.__CloseHandle(none); },
           [&] { services.__GetFileSize(none, nullptr); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      // The text is compared letter by letter, including its spelling, so a change to the message
      // has to be made here as well.
      EXPECT_STREQ("Invalid FileServicesHanle", error.what());
    }
  }
}

TEST_F(FileServicesTest, ReadWriteSeekAndSize) {
  FileServicesHandle handle = create("C:\\Data\\rw.dat", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(handle));
  DWORD count = 0;
  ASSERT_TRUE(services.__WriteFile(handle, "0123456789", 10, &count, nullptr));
  EXPECT_EQ(10u, count);
  EXPECT_EQ(4u, services.__SetFilePointer(handle, 4, nullptr, FILE_BEGIN));
  char buffer[16] = {};
  // Asks for 16 bytes, but only 10 - 4 = 6 remain after the seek. The call succeeds with the short
  // count, and that count bounds the string below.
  ASSERT_TRUE(services.__ReadFile(handle, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ("456789", std::string(buffer, count));
  LARGE_INTEGER size;
  ASSERT_TRUE(services.__GetFileSizeEx(handle, &size));
  EXPECT_EQ(10, size.QuadPart);
  LARGE_INTEGER to;
  to.QuadPart = 3;
  ASSERT_TRUE(services.__SetFilePointerEx(handle, to, nullptr, FILE_BEGIN));
  // Cuts the file at the current position, so the seek to 3 just before it is what makes the new
  // size 3.
  ASSERT_TRUE(services.__SetEndOfFile(handle));
  EXPECT_EQ(3u, services.__GetFileSize(handle, nullptr));
  EXPECT_TRUE(services.__FlushFileBuffers(handle));
  EXPECT_TRUE(services.__CloseHandle(handle));
}

TEST_F(FileServicesTest, LockConflictBetweenHandles) {
  // Both opens share reading and writing, so the second one succeeds and the conflict can come
  // only from the lock.
  FileServicesHandle first = create("C:\\Data\\l.dat", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW);
  FileServicesHandle second = create("C:\\Data\\l.dat", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(second));
  OVERLAPPED at{};
  // The lock takes its start from this structure: 10 bytes from 100 cover 100 to 109. They lie
  // beyond the end of the empty file, which Windows permits.
  at.Offset = 100;
  ASSERT_TRUE(services.__LockFileEx(first, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &at));
  // Without the exclusive flag this asks for a shared lock, which still clashes with the exclusive
  // one. Failing immediately keeps the test from waiting for ever.
  EXPECT_FALSE(services.__LockFileEx(second, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  EXPECT_EQ(ERROR_LOCK_VIOLATION, GetLastError());
  OVERLAPPED elsewhere{};
  // 110 is the first byte after the locked range, so this checks that the end of the range is
  // exact.
  elsewhere.Offset = 110;
  EXPECT_TRUE(services.__LockFileEx(second, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &elsewhere));
  // An unlock must name the same start and length as the lock. After it, the request that failed
  // at byte 100 succeeds.
  EXPECT_TRUE(services.__UnlockFileEx(first, 0, 10, 0, &at));
  EXPECT_TRUE(services.__LockFileEx(second, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  services.__CloseHandle(first);
  services.__CloseHandle(second);
}

// A forked process that runs `body` while the parent waits at `held`.
class Holder {
 public:
  // The child reports through the pipe `up` and then blocks on `down` until the parent lets it go.
  // It inherits the settings made before the fork, so those must come first.
  explicit Holder(const std::function<bool()>& body) {
    if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      // A FileServicesHandle does not close its file when destroyed, so what body opened stays
      // open after it returns, until the child exits.
      const bool ok = body();
      char c = ok ? 'y' : 'n';
      // _exit ends the child without running destructors or the test framework's exit work, which
      // belong to the parent. Status 3 marks a pipe failure.
      if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) != 1) ::_exit(3);
      ::_exit(0);
    }
  }
  // Whether the child's body succeeded; it then holds what it opened.
  bool held() {
    // Blocks until the child has finished body, so the parent cannot test for a conflict before
    // the file is open. A child that dies early also yields false once the pipe has no writer.
    char c = 0;
    return ::read(up[0], &c, 1) == 1 && c == 'y';
  }
  // Returns the child's exit status, or -1 if it could not be told to go or did not exit normally.
  // Because it waits for the exit, the child's files and locks are gone on return.
  int release() {
    char c = 'g';
    if (::write(down[1], &c, 1) != 1) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // In each pair index 0 is the end to read from and index 1 the end to write to.
  int up[2], down[2];
  pid_t pid;
};

TEST_F(FileServicesTest, ShareModeConflictBetweenProcesses) {
  // Sets the number of sleeps expected below: two retries after the first attempt, each preceded
  // by one sleep.
  sys_setconfignum("NumRetriesOnSharingViolation", 2);
  vault_test::write_file(posix("Data/shared.dat"), "0123456789");
  Holder child([] {
    FileServicesHandle handle = FileServices().__CreateFile("C:\\Data\\shared.dat", GENERIC_READ, FILE_SHARE_READ,
                                                            nullptr, OPEN_EXISTING, 0, FileServicesHandle());
    return static_cast<void*>(handle) != INVALID_HANDLE_VALUE;
  });
  ASSERT_TRUE(child.held());

  FakeSleeps sleeps;
  EventReports events;
  // The child shares the file for reading only, so a request for write access conflicts with it.
  FileServicesHandle writer = create("C:\\Data\\shared.dat", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_EQ(INVALID_HANDLE_VALUE, static_cast<void*>(writer));
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  EXPECT_EQ(2u, FakeSleeps::taken().size());
  ASSERT_EQ(1u, events.texts.size());
  // Only the start is compared: find returns 0 when the text begins with these words. One report
  // for three attempts shows that retries are not reported singly.
  EXPECT_EQ(0, events.texts[0].find("Could not Create File (File: C:\\Data\\shared.dat ; Error: The process cannot"));

  // Compatible in both directions: the child allows readers, and this open allows the child's read
  // access.
  FileServicesHandle reader = create("C:\\Data\\shared.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(reader));
  // Has to be closed before the next attempt to write, since its own share mode would refuse a
  // writer just as the child's did.
  services.__CloseHandle(reader);

  EXPECT_EQ(0, child.release());
  writer = create("C:\\Data\\shared.dat", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(writer));
  services.__CloseHandle(writer);
}

TEST_F(FileServicesTest, LockConflictBetweenProcesses) {
  vault_test::write_file(posix("Data/locked.dat"), std::string(64, 'v'));
  Holder child([] {
    FileServices child;
    FileServicesHandle handle = child.__CreateFile("C:\\Data\\locked.dat", GENERIC_READ | GENERIC_WRITE,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                                   FileServicesHandle());
    OVERLAPPED at{};
    // The child locks 8 bytes from offset 8, that is bytes 8 to 15, and the offsets used by the
    // parent are chosen around this range.
    at.Offset = 8;
    return static_cast<void*>(handle) != INVALID_HANDLE_VALUE &&
           child.__LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 8, 0, &at);
  });
  ASSERT_TRUE(child.held());

  // The owning handle closes the file at the end of the test, even if an assertion returns early.
  FileServicesAutoHandle handle(create("C:\\Data\\locked.dat", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  OVERLAPPED at{};
  // Byte 12 lies inside the child's range 8 to 15, so even a shared lock on one byte is refused.
  at.Offset = 12;
  EXPECT_FALSE(services.__LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  EXPECT_EQ(ERROR_LOCK_VIOLATION, GetLastError());
  char buffer[4];
  DWORD read = 0;
  // Reads bytes 12 to 15. Windows locks bind plain reads too, so the read fails although this
  // process never asked for a lock on them.
  EXPECT_FALSE(services.__ReadFile(handle, buffer, 4, &read, &at));
  EXPECT_EQ(ERROR_LOCK_VIOLATION, GetLastError());
  // A zeroed structure means offset 0, so bytes 0 to 3 are read; they end before the lock begins
  // and must stay readable.
  OVERLAPPED before{};
  EXPECT_TRUE(services.__ReadFile(handle, buffer, 4, &read, &before));

  EXPECT_EQ(0, child.release());
  // The child's exit released its lock, so the request that failed before now succeeds through the
  // same handle.
  EXPECT_TRUE(services.__LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
}

TEST_F(FileServicesTest, ListingOrder) {
  // The files are made in an order unlike the expected one, so a listing in order of creation
  // would fail the test.
  for (const char* name : {"b.txt", "A.txt", "_x", "c"}) vault_test::write_file(posix("Data/List/") + name, "");
  WIN32_FIND_DATAA data;
  FileServicesHandle find = services.__FindFirstFile("C:\\Data\\List\\*", &data);
  ASSERT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(find));
  EXPECT_EQ("C:\\Data\\List\\*", find.fileName());
  // The first entry arrives with the find handle itself; the loop fetches only those after it.
  std::vector<std::string> names{data.cFileName};
  while (services.__FindNextFile(find, &data)) names.push_back(data.cFileName);
  // Tells a listing that reached its end from one that broke off, since both make the loop stop.
  EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
  EXPECT_TRUE(services.__FindClose(find));
  // The dot entries lead, and names compare without regard to case as if in capitals: A, B, C,
  // then the underscore, whose code 0x5F follows that of Z.
  EXPECT_EQ((std::vector<std::string>{".", "..", "A.txt", "b.txt", "c", "_x"}), names);

  FileServicesHandle none = services.__FindFirstFile("C:\\Data\\List\\*.none", &data);
  EXPECT_EQ(INVALID_HANDLE_VALUE, static_cast<void*>(none));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_FALSE(none.hasRecreationInfo());
}

TEST_F(FileServicesTest, NamesAndDirectories) {
  EXPECT_TRUE(services.__CreateDirectory("C:\\Data\\Dir", nullptr));
  EXPECT_TRUE(services.__PathIsDirectory("C:\\Data\\Dir"));
  EXPECT_TRUE(services.__PathIsDirectoryEmpty("C:\\Data\\Dir"));
  EXPECT_TRUE(services.__CreateDirectoryW(u"C:\\Data\\Dir\\Wide", nullptr));
  // The subdirectory just made counts as content, though there is no file yet.
  EXPECT_FALSE(services.__PathIsDirectoryEmpty("C:\\Data\\Dir"));
  // Neither Deep nor Er exists, so the call must create the whole chain; a plain create directory
  // makes only the last part.
  EXPECT_EQ(ERROR_SUCCESS, services.__SHCreateDirectoryEx(nullptr, "C:\\Data\\Deep\\Er", nullptr));
  char temp[MAX_PATH];
  // With a unique number of 0 the call picks a free name and also creates the empty file, which is
  // why the copy below has a source.
  ASSERT_NE(0u, services.__GetTempFileName("C:\\Data\\Dir", "vlt", 0, temp));
  EXPECT_TRUE(services.__CopyFile(temp, "C:\\Data\\copy.tmp", TRUE));
  EXPECT_TRUE(services.__MoveFileEx("C:\\Data\\copy.tmp", "C:\\Data\\moved.tmp", 0));
  EXPECT_TRUE(services.__SetFileAttributes("C:\\Data\\moved.tmp", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(FILE_ATTRIBUTE_READONLY, services.__GetFileAttributes("C:\\Data\\moved.tmp") & FILE_ATTRIBUTE_READONLY);
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  EXPECT_TRUE(services.__GetFileAttributesEx("C:\\Data\\moved.tmp", GetFileExInfoStandard, &attributes));
  // Windows refuses to delete a read-only file, so the attribute has to be taken off first.
  EXPECT_TRUE(services.__SetFileAttributes("C:\\Data\\moved.tmp", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(services.__DeleteFile("C:\\Data\\moved.tmp"));
  EXPECT_TRUE(services.__DeleteFile(temp));
  EXPECT_TRUE(services.__RemoveDirectory("C:\\Data\\Dir\\Wide"));

  // Changes the current directory of the whole process, and nothing here sets it back.
  ASSERT_TRUE(services.__SetCurrentDirectory("C:\\Data\\Dir"));
  char current[MAX_PATH];
  // On success the returned length leaves out the closing zero, so it equals strlen of the path.
  EXPECT_EQ(std::strlen("C:\\Data\\Dir"), services.__GetCurrentDirectory(MAX_PATH, current));
  EXPECT_STREQ("C:\\Data\\Dir", current);

  ULARGE_INTEGER free, total, totalFree;
  EXPECT_TRUE(services.__GetDiskFreeSpaceEx("C:\\Data", &free, &total, &totalFree));
  DWORD sectors, bytes, freeClusters, clusters;
  EXPECT_TRUE(services.__GetDiskFreeSpace("C:\\", &sectors, &bytes, &freeClusters, &clusters));
}

TEST_F(FileServicesTest, AutoHandleOwnsTheHandle) {
  {
    FileServicesAutoHandle owner(create("C:\\Data\\auto.dat", GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(owner));
    // Copying moves the ownership: the source is left null, so the file is closed once and not
    // twice.
    FileServicesAutoHandle taker(owner);
    EXPECT_EQ(nullptr, static_cast<void*>(owner));
    EXPECT_NE(nullptr, static_cast<void*>(taker));
    // Exclusive while held.
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              static_cast<void*>(FileServices(VaultStorageApi::FileServicesModeWinApi)
                                     .__CreateFile("C:\\Data\\auto.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                                   FileServicesHandle())));
  }
  // Succeeds only because the end of the block closed the exclusive handle. The temporary
  // FileServices above also set the process mode to 3, so from here on the plain Win32 provider
  // serves the calls.
  FileServicesHandle again = create("C:\\Data\\auto.dat", GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(again));

  // Detached: nothing closes it.
  VaultHandle kept;
  {
    FileServicesAutoHandle owner(again);
    // The owner gives the handle up here, so the end of the block closes nothing and the kept
    // value stays usable.
    kept = owner.detach();
  }
  FileServicesHandle still(kept);
  DWORD size = services.__GetFileSize(still, nullptr);
  EXPECT_EQ(0u, size);
  // The size alone could hide a failure, so the error code confirms that the handle is still open
  // on an empty file.
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());

  // Assigning another handle closes the one held.
  FileServicesAutoHandle owner(still);
  // The plain copy `still` keeps the old raw value, which lets the next call show that the
  // assignment closed it.
  owner = create("C:\\Data\\other.dat", GENERIC_WRITE, 0, CREATE_NEW);
  // Moving by 0 from the current position changes nothing, so the call serves purely as a test of
  // whether the handle is valid.
  EXPECT_EQ(INVALID_SET_FILE_POINTER, services.__SetFilePointer(still, 0, nullptr, FILE_CURRENT));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

  // A failed create's handle goes to the provider's close too, quietly.
  FileServicesAutoHandle failed(create("C:\\Data\\none", GENERIC_READ, 0, OPEN_EXISTING));
  failed.close();
  // After close the invalid value becomes null, the same state as after closing an open handle.
  EXPECT_EQ(nullptr, static_cast<void*>(failed));
}

TEST_F(FileServicesTest, HandleValueSemantics) {
  HandleRecreationInfo info;
  info.fileName = "C:\\x";
  info.desiredAccess = GENERIC_READ;
  // The raw value is made up and must not reach a system call; this test touches only the object's
  // own fields.
  FileServicesHandle handle(FileServiceProviders::getProviderApi(1), info, reinterpret_cast<HANDLE>(0x10));
  // The low part is taken as unsigned: -1 counts as 0xFFFFFFFF, and a high part of 1 adds
  // 0x100000000, giving 0x1FFFFFFFF. Sign extension of the low part would spoil the sum.
  handle.setCurrFilePointer(-1, 1);
  EXPECT_EQ(0x1FFFFFFFFll, handle.getHandleRecreationInfo().currFilePointer);
  handle.resetRectreationInfo();
  EXPECT_FALSE(handle.hasRecreationInfo());
  EXPECT_EQ(GENERIC_READ, handle.getHandleRecreationInfo().desiredAccess);
  // Assigning a raw handle replaces only that value; the provider chosen at construction stays.
  handle = reinterpret_cast<HANDLE>(0x20);
  EXPECT_EQ(reinterpret_cast<HANDLE>(0x20), static_cast<void*>(handle));
  EXPECT_EQ(FileServicesHandle::kNoInstance, handle.getInstanceId());
  EXPECT_TRUE(handle.api());
}

TEST_F(FileServicesTest, FileExists) {
  vault_test::write_file(posix("Data/here.dat"), "");
  EXPECT_TRUE(qo_FileExists(nullptr, "C:\\Data\\here.dat"));
  // Directories count as existing too, with a closing backslash, as a drive root and as a bare
  // drive letter.
  EXPECT_TRUE(qo_FileExists(nullptr, "C:\\Data\\"));
  EXPECT_TRUE(qo_FileExists(nullptr, "C:\\"));
  EXPECT_TRUE(qo_FileExists(nullptr, "C:"));
  EXPECT_FALSE(qo_FileExists(nullptr, "C:\\Data\\gone.dat"));
  // A null name is answered with false rather than an error.
  EXPECT_FALSE(qo_FileExists(nullptr, nullptr));
  // The cloud path goes to the plug-in that SetUp made loadable, so the negative answer comes from
  // that provider.
  EXPECT_FALSE(qo_FileExists(nullptr, "cloud:bucket\\gone"));
}

TEST_F(FileServicesTest, FolderPathsIgnoreTheMode) {
  char own[MAX_PATH], faced[MAX_PATH];
  // Asks the platform directly for the reference value, before the mode is changed.
  ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, own));
  // Under mode 5 path-based calls go to the cloud plug-in; an equal result shows that this folder
  // query does not follow the mode.
  setMode(5);
  ASSERT_EQ(S_OK, services.__SHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, faced));
  EXPECT_STREQ(own, faced);
}

}  // namespace
