/*
 * Runs the OS services against the real host, child processes and a test registry and drive tree.
 * Expected names and versions are worked out independently from gethostname and uname, so the
 * tests hold on different machines. Buffer cases use arrays one byte larger than the expected
 * piece to pin down truncation and termination. The event test plays the service's part by holding
 * the named event itself.
 */
#include "foundation/os_services.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "foundation/error.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync_objects.h"
#include "tests/support/vault_test_environment.h"

namespace {

TEST(OsServicesNames, NodeNameIsTheHostsFirstLabelInUpperCaseAndBounded) {
  char host[256] = {};
  ASSERT_EQ(0, ::gethostname(host, sizeof(host) - 1));
  // Rebuilds the expected name by hand: "build-server-0001.example.org" would give
  // "BUILD-SERVER-00", cut at 15 characters.
  std::string expected;
  for (const char* p = host; *p && *p != '.' && expected.size() < 15; ++p) {
    expected += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  char name[80];
  EXPECT_EQ(1, sys_getnodename(name, sizeof(name)));
  EXPECT_EQ(expected, name);

  // Three bytes hold two characters and the terminator. The array starts without any terminator,
  // so the comparison also proves that one was written.
  char small[3] = {'x', 'x', 'x'};
  EXPECT_EQ(1, sys_getnodename(small, sizeof(small)));
  EXPECT_EQ(expected.substr(0, 2), small);
  EXPECT_EQ(1, sys_setname("ignored"));
}

TEST(OsServicesNames, DomainNameComesFromTheRegistryAndIsEmptyWhenAbsent) {
  // The old content shows that an absent value clears the buffer and does not merely leave it
  // alone.
  char domain[64] = "stale";
  EXPECT_EQ(1, sys_getdomainname(domain, sizeof(domain)));
  EXPECT_STREQ("", domain);

  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                                           0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const char value[] = "backup.example.org";
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(key, "Domain", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value)));
  EXPECT_EQ(1, sys_getdomainname(domain, sizeof(domain)));
  EXPECT_STREQ("backup.example.org", domain);
  // Room for the six letters of "backup" and the terminator.
  char small[7];
  EXPECT_EQ(1, sys_getdomainname(small, sizeof(small)));
  EXPECT_STREQ("backup", small);

  // A value that is not text cannot be read as a name.
  const DWORD number = 7;
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(key, "Domain", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number)));
  EXPECT_EQ(0, sys_getdomainname(domain, sizeof(domain)));
  RegCloseKey(key);
}

TEST(OsServicesNames, VersionDescribesThisSystemFromUname) {
  struct utsname names;
  ASSERT_EQ(0, ::uname(&names));
  // The prefix must survive at position 0, which shows that the description is appended and does
  // not replace the text.
  std::string text = "OS: ";
  EXPECT_EQ(1, sys_getosversion(text));
  EXPECT_EQ(0u, text.find("OS: "));
  EXPECT_NE(std::string::npos, text.find(std::string("(") + names.sysname + " " + names.release + ")")) << text;
  if (std::strcmp(names.machine, "x86_64") == 0) {
    // ", 64-bit" is eight characters long, so it has to be the very end of the text.
    EXPECT_EQ(", 64-bit", text.substr(text.size() - 8)) << text;
  }

  unsigned major = 0, minor = 0;
  // Reads the leading two numbers of the release: "6.1.0-18-amd64" gives 6 and 1.
  std::sscanf(names.release, "%u.%u", &major, &minor);
  unsigned short gotMajor = 0, gotMinor = 0;
  EXPECT_EQ(1, sys_getosmajor(&gotMajor));
  EXPECT_EQ(1, sys_getosminor(&gotMinor));
  EXPECT_EQ(major, gotMajor);
  EXPECT_EQ(minor, gotMinor);
}

TEST(OsServicesProcesses, KilledProcessHasEndedWithAFailureCode) {
  // Sleeps far longer than the checks in sys_KillProcess last, so an end seen here comes from the
  // kill and not from the command finishing.
  HANDLE process = platform::start_process({"sleep", "60"});
  ASSERT_NE(nullptr, process);
  EXPECT_EQ(1, sys_KillProcess(process));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(SYS_KILLED_EXIT_CODE, code);
  EXPECT_NE(0u, code);
  // Ending it again fails, as on Windows; the handle stays open.
  EXPECT_EQ(-1, sys_KillProcess(process));
  EXPECT_TRUE(CloseHandle(process));
}

TEST(OsServicesProcesses, KillThreadEndsAProcessByItsMainThreadAndRefusesOtherHandles) {
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // A writable array, because CreateProcessA takes its command line as a non-const buffer.
  char command[] = "sleep 60";
  ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(1, sys_KillThread(info.hThread));
  DWORD code = 0;
  // The thread handle was the one passed in, but the exit code is read from the process handle:
  // ending the main thread ended the whole process.
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(SYS_KILLED_EXIT_CODE, code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);

  // An event is no thread, and the caller's own thread is refused too; had that call gone through,
  // it would have ended the test run.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(-1, sys_KillThread(event));
  EXPECT_EQ(-1, sys_KillThread(GetCurrentThread()));
  CloseHandle(event);
}

TEST(OsServicesErrors, SystemTextsAreOneLineWithoutTheFullStop) {
  struct Case {
    unsigned code;
    const char* library;
    const char* expected;
  };
  // Declared before the table because its rows keep pointers into this string.
  const std::string probe = "C:\\lib\\MessageTextProbe.dll";
  vault_test::make_dirs(vault_test::root() + "/drives/c/lib");
  // Puts the library where the C: path is looked up: the request names MessageTextProbe.dll, while
  // the file on disk is libMessageTextProbe.so.
  ASSERT_EQ(0, ::symlink((vault_test::standin_dir() + "/libMessageTextProbe.so").c_str(),
                         (vault_test::root() + "/drives/c/lib/libMessageTextProbe.so").c_str()));
  const Case cases[] = {
      {2, "", "The system cannot find the file specified"},
      {5, nullptr, "Access is denied"},
      {0xDEAD, "", "unknown error code 0xDEAD"},
      {2, "Absent.dll", "The system cannot find the file specified"},
      {2, probe.c_str(), "Probe text for two. Second line"},
      {70000, probe.c_str(), "Probe-only code"},
      {5, probe.c_str(), "Access is denied"},  // the library lacks it: the system's
      {70001, probe.c_str(), "unknown error code 0x11171"},
  };
  // The probe rows cover the order of the lookup: a code that both know takes the library's text,
  // one that only the library knows still works, one it lacks goes to the system, and one unknown
  // to both is printed in hex (70001 is 0x11171).
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, GetSysError(c.code, c.library)) << c.code << " " << (c.library ? c.library : "(null)");
  }
}

TEST(OsServicesErrors, FormatMessageGivesTheLengthOrZeroAfterTheFallback) {
  char buffer[128];
  // Unlike GetSysError, this function keeps the full stop, so it counts towards the length.
  EXPECT_EQ(static_cast<int>(std::strlen("Access is denied.")), sys_formatmessage(5, buffer, sizeof(buffer), nullptr));
  EXPECT_STREQ("Access is denied.", buffer);
  // 0 does not mean an empty buffer: the fallback text is written all the same.
  EXPECT_EQ(0, sys_formatmessage(0x7ABC, buffer, sizeof(buffer), nullptr));
  EXPECT_STREQ("unknown error code 0x7ABC", buffer);
  char small[7];
  // The result is the stored length, 6, not the 17 characters of the full text.
  EXPECT_EQ(6, sys_formatmessage(5, small, sizeof(small), nullptr));
  EXPECT_STREQ("Access", small);
}

TEST(OsServicesConversions, RoundTripsAndRefusesTextsOver255) {
  // Covers UTF-8 sequences of one to four bytes: plain letters, the two accented ones, the two
  // ideographs and the emoji.
  const std::wstring wide = L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600";
  const std::string narrow = wideCharToString(wide.c_str());
  EXPECT_EQ(
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
      narrow);
  EXPECT_EQ(wide, multiByteToWideString(narrow.c_str()));
  // 0xC3 announces one more byte, but b is not a continuation byte. The lead alone becomes U+FFFD
  // and b is decoded again as itself. The literal is split because b would otherwise be read as a
  // further hex digit of the escape.
  EXPECT_EQ(std::wstring(L"a\uFFFDb"), multiByteToWideString("a\xC3"
                                                             "b"));

  // 255 is the longest accepted text, and 256 below is the first refused one.
  EXPECT_EQ(255u, wideCharToString(std::wstring(255, L'x').c_str()).size());
  EXPECT_EQ(255u, multiByteToWideString(std::string(255, 'x').c_str()).size());
  for (std::size_t length : {256u, 300u}) {
    try {
      wideCharToString(std::wstring(length, L'x').c_str());
      ADD_FAILURE() << "no error for " << length;
    } catch (const VaultUtilities::Error& e) {
      // The module and code identify the error apart from its text. The text carries
      // ERROR_INSUFFICIENT_BUFFER, 122, together with its description from GetSysError.
      EXPECT_TRUE(e.matches(1, 4099));
      EXPECT_STREQ(
          "Failed to convert local group's user name into multibyte string format, error code 122 "
          "(The data area passed to a system call is too small)",
          e.what());
    }
    // The opposite direction has the same limit.
    EXPECT_THROW(multiByteToWideString(std::string(length, 'x').c_str()), VaultUtilities::Error);
  }
  // Two bytes each: 128 characters do not fit the 256 bytes.
  EXPECT_THROW(wideCharToString(std::wstring(128, L'\u00e9').c_str()), VaultUtilities::Error);
}

TEST(OsServicesReplication, SignalReachesTheServicesEventOrSaysItIsNotRunning) {
  testing::internal::CaptureStdout();
  // Has to run before the event below exists: with no other holder, the call creates the event
  // itself and reports that nobody is listening.
  signalReplicateNow();
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "Replication Service is not running - replication events will not be executed."));

  HANDLE service = CreateEventA(nullptr, FALSE, FALSE, REPLICATE_NOW_EVENT_NAME);
  ASSERT_NE(nullptr, service);
  // A wait of 0 only polls. The timeout shows that the earlier call left no signal behind.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(service, 0));
  signalReplicateNow();
  // This successful wait uses up the signal, because the event was created as auto-reset.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(service, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(service, 0));  // auto-reset
  CloseHandle(service);
}

}  // namespace
