#pragma once
// Test helpers shared by the configuration-file tests: files on the test
// drive, a logical QO_CONF, a save killed part-way in a child process, and
// a disk that fills (the error-test file-services plug-in fails writes).

#include <dirent.h>
#include <signal.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "config/config_file_io.h"
#include "foundation/settings.h"
#include "platform/registry.h"
#include "storage_io/file_services.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace config_testing {

// "C:\conf" on the test drive.
inline std::string confDir() { return vault_test::root() + "/drives/c/conf"; }

inline bool posixExists(const std::string& path) { return std::ifstream(path).good(); }

// The save temporaries left in a POSIX folder.
inline int temporariesIn(const std::string& dir) {
  int found = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) found += std::string(e->d_name).find(".tmp") != std::string::npos;
    ::closedir(d);
  }
  return found;
}

// Makes QO_CONF stand for "C:\conf".
inline void setUpConfigFiles() {
  vault_test::make_dirs(confDir());
  const std::string dir = "C:\\conf";
  _WriteRegVal("SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals", "QO_CONF", REG_SZ,
               reinterpret_cast<const unsigned char*>(dir.c_str()), static_cast<std::uint32_t>(dir.size() + 1));
}

// Runs `save` in a child that kills itself at the `occurrence`-th save step
// named `step` ("write", "flush", "rename", "done"). True when the child
// died there.
inline bool killSaveAt(const char* step, int occurrence, const std::function<void()>& save) {
  vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
    int seen = 0;
    ConfigFileIo::Replacement::setStepHook([&](const char* name) {
      if (std::string(name) == step && ++seen == occurrence) ::raise(SIGKILL);
    });
    try {
      save();
    } catch (...) {
      return 2;
    }
    return 0;
  });
  return child.wait() == -1;
}

// From here on the file services fail as `rules` say ("FlushFileBuffers=5";
// see the error-test plug-in).
inline void failFileServices(const char* rules) {
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", vault_test::standin_dir().c_str());
  sys_setconfigstr("ErrorTestFailures", rules);
  FileServices services(VaultStorageApi::FileServicesModeErrorTest);
}

// From here on every write through the file services fails as on a full disk.
inline void fillDisk() { failFileServices("WriteFile=112"); }

}  // namespace config_testing
