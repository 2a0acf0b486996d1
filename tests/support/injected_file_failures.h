#pragma once
// Turns on the error-injecting file-services plug-in for this process:
// from here on the calls the rules name fail (see
// tests/standins/error_injecting_standin.cpp for the rule syntax). Setting
// other rules later changes them; empty rules fail nothing.

#include "foundation/settings.h"
#include "storage_io/file_services.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {

inline void injectFileFailures(const char* rules) {
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", standin_dir().c_str());
  FileServices mode(VaultStorageApi::FileServicesModeErrorTest);
  sys_setconfigstr("ErrorTestFailures", rules);
}

}  // namespace vault_test
