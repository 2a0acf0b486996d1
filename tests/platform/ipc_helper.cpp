// A small program that the platform tests start as a real second process.
//   hold-mutex MUTEX READY      take MUTEX, set event READY, sleep until killed
//   wait-event EVENT STARTED MS release semaphore STARTED, wait for EVENT: exit 0 signalled, 1 timed out
//   set-events NAME...          set each named event, exit 0
//   write-mapping NAME OFFSET TEXT   write TEXT at OFFSET of the file mapping NAME
//   lock-loop MUTEX COUNT       take and release MUTEX COUNT times
//   write-args FILE ARG...      write the arguments one per line to FILE (a POSIX path)
//   reg-writer KEY VALUE COUNT TAG    write COUNT whole values to HKLM\KEY
//   exit CODE                   exit with CODE
//   sleep MS                    sleep MS milliseconds, exit 0
//   client-guid FILE            write the process's client GUID to FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_mapping.h"
#include "platform/registry.h"
#include "platform/sync_objects.h"
#include "vault_protocol/diva_interface2.h"
#include "tests/platform/registry_pattern.h"

namespace {

int usage() {
  std::fprintf(stderr, "ipc_helper: bad arguments\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);

  if (command == "hold-mutex" && args.size() == 2) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, args[0].c_str());
    if (!mutex || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 2;
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
    if (!ready || !SetEvent(ready)) return 3;
    for (;;) Sleep(1000);
  }
  if (command == "wait-event" && args.size() == 3) {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, args[0].c_str());
    HANDLE started = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, args[1].c_str());
    if (!event || !started) return 2;
    ReleaseSemaphore(started, 1, nullptr);
    DWORD result = WaitForSingleObject(event, static_cast<DWORD>(std::stoul(args[2])));
    return result == WAIT_OBJECT_0 ? 0 : result == WAIT_TIMEOUT ? 1 : 3;
  }
  if (command == "set-events") {
    for (const std::string& name : args) {
      HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
      if (!event || !SetEvent(event)) return 2;
      CloseHandle(event);
    }
    return 0;
  }
  if (command == "write-mapping" && args.size() == 3) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, args[0].c_str());
    if (!mapping) return 2;
    char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (!view) return 3;
    std::memcpy(view + std::stoul(args[1]), args[2].c_str(), args[2].size() + 1);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
  }
  if (command == "lock-loop" && args.size() == 2) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, args[0].c_str());
    if (!mutex) return 2;
    for (unsigned long i = std::stoul(args[1]); i > 0; --i) {
      if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 3;
      ReleaseMutex(mutex);
    }
    return 0;
  }
  if (command == "client-guid" && args.size() == 1) {
    std::ofstream out(args[0]);
    out << DIVA::DIVAInterface::DIVAInterface2::s_strClientGuid << '\n';
    return out ? 0 : 2;
  }
  if (command == "write-args" && !args.empty()) {
    std::ofstream out(args[0]);
    for (std::size_t i = 1; i < args.size(); ++i) out << args[i] << '\n';
    return out ? 0 : 2;
  }
  if (command == "reg-writer" && args.size() == 4) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, args[0].c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return 2;
    }
    unsigned long count = std::stoul(args[2]);
    for (unsigned long i = 0; count == 0 || i < count; ++i) {
      std::string data = vault_test::registry_pattern(args[3], static_cast<unsigned>(i));
      if (RegSetValueExA(key, args[1].c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                         static_cast<DWORD>(data.size())) != ERROR_SUCCESS) {
        return 3;
      }
    }
    RegCloseKey(key);
    return 0;
  }
  if (command == "exit" && args.size() == 1) return std::atoi(args[0].c_str());
  if (command == "sleep" && args.size() == 1) {
    Sleep(static_cast<DWORD>(std::stoul(args[0])));
    return 0;
  }
  return usage();
}
