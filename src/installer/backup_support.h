#pragma once
// What the installation's backups and their restores share: failures with
// the Windows code an export answers, the step hook tests kill from, the
// paths of backups, and the engine's programs, run with the backups' time
// limit ("DbBRTimeOut").

#include <functional>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace Corvell {
namespace backup {

extern const char kVaultDatabase[];   // "Vault"
constexpr int kSessionTimeout = 300;  // seconds a statement of a restore may take

// A failure with the Windows code the export answers; never 0.
[[noreturn]] void fail(const std::string& text, DWORD code);
[[noreturn]] void failFromErrno(const std::string& text);

std::string posixOf(const std::string& windowsPath);
std::string parentOf(const std::string& windowsPath);

// Calls the test's hook before a change a restore makes (see
// BackupRestoreManager::setStepHook).
void step(const char* name);
void setStepHook(const std::function<void(const char* step)>& hook);
// The seconds an engine program may take (see BackupRestoreManager::setTimeoutSource).
unsigned timeout();
void setTimeoutSource(unsigned (*source)());

// The engine's programs and how to reach ".\VUVADE_DE" as `role`: the
// administrative role where none is given, which needs no password.
struct EngineTool {
  std::vector<std::string> connection;
};
EngineTool localInstance(const std::string& role = "");

// Runs an engine program, killed when it outlasts "DbBRTimeOut". A
// password goes to it alone, in its environment (PGPASSWORD); its standard
// output goes to the file open as `output` where one is given.
void runEngineProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& password = "", int output = -1);

// What an engine program wrote and how it ended.
struct EngineRun {
  DWORD exitCode = 0;
  std::string output;
  std::string errors;
};

// Runs an engine program as runEngineProgram does, its output and errors
// kept through owner-only files named `files` + ".out" and ".err" (beside
// the backup, in its owner-only folder), removed once read. Raises
// std::runtime_error where it cannot run or outlasts its time.
EngineRun runEngineProgramCaptured(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::string& files, const std::string& password = "");

}  // namespace backup
}  // namespace Corvell
