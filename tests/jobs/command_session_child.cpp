// A command of its own process: command_session_child GO_EVENT loads the
// database stand-in, builds its session, registers, publishes the status
// "checking" in its progress record and waits for the named event GO_EVENT
// (set by the test process). Exit codes: 0 when the session's end emptied
// the database library cache, 1 setup failed, 2 the library stayed loaded.
#include <fstream>
#include <string>

#include "database/db_module_provider.h"
#include "foundation/settings.h"
#include "jobs/vault_command_session.h"
#include "logging/progress.h"
#include "platform/sync_objects.h"

namespace {

bool mestridLoaded() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("Mestrid") != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, argv[1]);
  if (!go) return 1;
  {
    VaultCommandSession session("qotest", DIVA::DIVAProgramOperationCodes{10});
    if (!DatabaseInterfaces::CDBModuleProvider::loadDbLibrary("Mestrid.dll") || !mestridLoaded()) return 1;
    if (!session.registerProcess("own check", 0, DIVA::DIVAProgramOperationCodes{10}, false)) return 1;
    session.initProgress();
    if (!session.getProgress()) return 1;
    session.getProgress()->SetStatusMsg("checking", 0);
    if (WaitForSingleObject(go, 20000) != WAIT_OBJECT_0) return 1;
  }
  CloseHandle(go);
  return mestridLoaded() ? 2 : 0;
}
