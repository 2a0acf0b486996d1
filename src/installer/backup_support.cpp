/*
 * Runs the database engine's command-line programs for backups and restores and turns their
 * failures into exceptions. Both run functions build the command with engineCommand, start it
 * through startEngineProgram and wait in awaitEngineProgram, which applies the limit from
 * timeout(). runEngineProgram reports failures through fail, with a Windows code, and treats a
 * non-zero exit as one; runEngineProgramCaptured hands the exit code back with the collected text.
 * The step hook and the timeout source are process-wide variables read without a lock, so they
 * have to be set before other threads use them.
 */
#include "installer/backup_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "foundation/settings.h"
#include "installer/database_engine.h"
#include "installer/database_instance.h"
#include "installer/database_servers.h"
#include "installer/loggable.h"
#include "installer/unexpected_error.h"
#include "platform/command_line.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "platform/wipe_secret.h"

namespace Corvell {
namespace backup {

const char kVaultDatabase[] = "Vault";

namespace {

constexpr unsigned kDefaultBackupTimeout = 1800;  // seconds

// While this is null, timeout() reads the configured setting instead.
unsigned (*g_timeoutSource)() = nullptr;
std::function<void(const char*)> g_stepHook;

}  // namespace

// With no hook set, which is the initial state, this does nothing, so callers need no check of
// their own.
void step(const char* name) {
  if (g_stepHook) g_stepHook(name);
}

void setStepHook(const std::function<void(const char* step)>& hook) { g_stepHook = hook; }

void setTimeoutSource(unsigned (*source)()) { g_timeoutSource = source; }

// An installed source takes precedence over the setting, and the setting over the default of 1800
// seconds. The default is given both as the starting value and as the fallback argument.
unsigned timeout() {
  if (g_timeoutSource) return g_timeoutSource();
  unsigned seconds = kDefaultBackupTimeout;
  sys_getconfignum("DbBRTimeOut", &seconds, kDefaultBackupTimeout);
  return seconds;
}

// A failure with the Windows code the export answers; never 0.
[[noreturn]] void fail(const std::string& text, DWORD code) {
  // A code of 0 would read as success to whoever returns it, so it is replaced by kUnexpected.
  throw unexpected_error(text, code ? code : unexpected_error::kUnexpected);
}
[[noreturn]] void failFromErrno(const std::string& text) { fail(text, platform::win_error_from_errno(errno)); }

std::string posixOf(const std::string& windowsPath) {
  std::string posix;
  if (!platform::to_posix_path(windowsPath, posix)) fail("Invalid path '" + windowsPath + "'", GetLastError());
  return posix;
}

// Cuts at the last backslash and drops it: "C:\a\b" gives "C:\a", and "C:\a" gives "C:" with no
// backslash. A path without one gives an empty string. Forward slashes are not taken as
// separators.
std::string parentOf(const std::string& windowsPath) {
  const std::string::size_type slash = windowsPath.find_last_of('\\');
  return slash == std::string::npos ? std::string() : windowsPath.substr(0, slash);
}

// Builds the connection arguments from the instance's record, so the port and socket directory
// follow what was recorded at the time of the call. Raises through fail when there is no record.
EngineTool localInstance(const std::string& role) {
  const std::optional<DatabaseInstanceRecord> record = findDatabaseInstance(kVaultInstance);
  if (!record) fail("Instance 'VUVADE_DE' is not installed", ERROR_SERVICE_DOES_NOT_EXIST);
  EngineTool tool;
  // "--no-password" makes the PostgreSQL tools fail instead of prompting, since a prompt would
  // hold an unattended run until the time limit. A directory after "-h" selects the Unix socket in
  // it.
  tool.connection = {"--no-password", "-h", record->socketDirectory, "-p", std::to_string(record->port)};
  const std::string user = role.empty() ? record->administrativeRole : role;
  // When neither the caller nor the record names a role, "-U" is left out and the program picks
  // its own default user.
  if (!user.empty()) {
    tool.connection.push_back("-U");
    tool.connection.push_back(user);
  }
  return tool;
}

namespace {

// Starts an engine program. A password goes to it alone, in its environment
// (PGPASSWORD), which only root and its own account may read: never in its
// arguments, which every account may read, in a file or in a log. Its
// standard output and error go to `output` and `errors` where given.
HANDLE startEngineProgram(const std::vector<std::string>& argv, const std::string& password, HANDLE output = nullptr,
                          HANDLE errors = nullptr) {
  // With nothing to add to the environment and no stream to redirect, the simpler start is enough.
  if (password.empty() && !output && !errors) return platform::start_process(argv);
  static const std::string kPasswordVariable = "PGPASSWORD=";
  std::string environment;
  // The block has the CreateProcess layout: "NAME=value" entries each ended by a NUL, and one more
  // NUL at the end. An inherited PGPASSWORD is skipped, so that the block holds just the one given
  // here.
  if (!password.empty()) {
    for (char** variable = environ; *variable; ++variable) {
      if (std::strncmp(*variable, kPasswordVariable.c_str(), kPasswordVariable.size()) != 0) {
        environment.append(*variable).push_back('\0');
      }
    }
    environment.append(kPasswordVariable).append(password).push_back('\0');
    environment.push_back('\0');
  }
  // CreateProcessA takes a writable command line, hence a local string and not a constant one.
  std::string line = platform::join_command_line(argv);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  if (output || errors) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = errors;
  }
  PROCESS_INFORMATION started{};
  const BOOL made = CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0,
                                   environment.empty() ? nullptr : &environment[0], nullptr, &startup, &started);
  // The error is saved at once, because wiping the environment could change it; the failure branch
  // puts it back for the caller to read.
  const DWORD error = GetLastError();
  platform::wipe_secret(environment);
  if (!made) {
    SetLastError(error);
    return nullptr;
  }
  // Just the process handle is needed for waiting; the caller owns it, and awaitEngineProgram
  // closes it.
  CloseHandle(started.hThread);
  return started.hProcess;
}

// Waits for an engine program, killed when it outlasts "DbBRTimeOut": its
// exit code. Raises std::runtime_error past the time.
DWORD awaitEngineProgram(HANDLE process, const std::string& program) {
  const unsigned seconds = timeout();
  const DWORD waited = WaitForSingleObject(process, seconds * 1000u);
  DWORD exitCode = 0;
  // Any result but WAIT_OBJECT_0 ends here, a failed wait included, and is reported as a timeout.
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process, 1);
    // Termination is not immediate, so this waits for the real end; after it the caller may remove
    // files the program was writing.
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    throw std::runtime_error(program + " did not finish within " + std::to_string(seconds) + " seconds");
  }
  GetExitCodeProcess(process, &exitCode);
  CloseHandle(process);
  return exitCode;
}

std::vector<std::string> engineCommand(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {engineProgramDirectory() + "/" + program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Just the program's path is logged; the arguments stay out of the log.
  logger().printMessage("Running the process : '%s'", argv.front().c_str());
  return argv;
}

// A file of ours as a handle a process may be given as a standard stream.
class StreamFile : public platform::HandleObject {
 public:
  explicit StreamFile(int fd) : fd_(fd) {}
  // The object owns the descriptor, so whoever passes one in must not close it as well.
  ~StreamFile() override { ::close(fd_); }
  int native_fd() const override { return fd_; }

 private:
  int fd_;
};

// A new owner-only file at `path` (none may be there) as a handle; raises std::runtime_error.
HANDLE streamFile(const std::string& path) {
  ::unlink(path.c_str());  // a leftover of a run that was killed
  // O_EXCL makes the open fail if something has appeared at the path since the unlink, and
  // O_NOFOLLOW refuses a symbolic link there.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Could not make '" + path + "': " + std::strerror(errno));
  return platform::insert_handle(std::make_shared<StreamFile>(fd));
}

// The last `limit` bytes of a file; empty when it cannot be read.
std::string tailOf(const std::string& path, std::size_t limit) {
  std::string text;
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A file that could not be opened leaves the stream failed, so both it and an empty file end
  // here with an empty text.
  if (!in || size <= 0) return text;
  // For a file of 100000 bytes and a limit of 65536, reading starts at 34464; a file within the
  // limit is read from 0.
  const std::streamoff start =
      size > static_cast<std::streamoff>(limit) ? size - static_cast<std::streamoff>(limit) : 0;
  in.seekg(start);
  text.resize(static_cast<std::size_t>(size - start));
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  // Fewer bytes may arrive than were measured, so the text is cut to what was read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

void runEngineProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& password, int output) {
  const std::vector<std::string> argv = engineCommand(program, arguments);
  HANDLE stream = nullptr;
  if (output >= 0) {
    // StreamFile closes its descriptor, so it gets a duplicate and the caller's `output` stays
    // open. Both share one file offset, so the caller's descriptor stands after whatever the
    // program wrote.
    const int own = ::fcntl(output, F_DUPFD_CLOEXEC, 0);
    if (own < 0) failFromErrno("Could not launch process " + argv.front());
    stream = platform::insert_handle(std::make_shared<StreamFile>(own));
  }
  HANDLE process = startEngineProgram(argv, password, stream);
  // Read before CloseHandle, which could replace the error of a failed start.
  const DWORD started = GetLastError();
  if (stream) CloseHandle(stream);
  if (!process) fail("Could not launch process " + argv.front(), started);
  DWORD exitCode = 0;
  try {
    exitCode = awaitEngineProgram(process, program);
  } catch (const std::runtime_error& late) {
    // The timeout becomes a Windows code here; runEngineProgramCaptured lets the
    // std::runtime_error through as it is.
    fail(late.what(), ERROR_TIMEOUT);
  }
  // Every non-zero exit answers the same Windows code; the program's own number is found in the
  // text alone.
  if (exitCode != 0) fail(program + " failed with exit code " + std::to_string(exitCode), ERROR_INVALID_FUNCTION);
}

EngineRun runEngineProgramCaptured(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::string& files, const std::string& password) {
  // Past 64 MiB the start of the output is dropped, not its end, because tailOf keeps the last
  // bytes.
  constexpr std::size_t kLargestOutput = std::size_t(64) << 20;  // a listing of many thousand entries
  constexpr std::size_t kErrorsKept = 64 * 1024;
  const std::vector<std::string> argv = engineCommand(program, arguments);
  const std::string outputFile = files + ".out", errorFile = files + ".err";
  HANDLE output = nullptr, errors = nullptr;
  EngineRun run;
  try {
    output = streamFile(outputFile);
    errors = streamFile(errorFile);
    HANDLE process = startEngineProgram(argv, password, output, errors);
    if (!process) throw std::runtime_error("Could not launch process " + argv.front());
    CloseHandle(output);
    CloseHandle(errors);
    // Cleared so that the handler below does not close them a second time if the wait raises.
    output = errors = nullptr;
    run.exitCode = awaitEngineProgram(process, program);
  } catch (...) {
    if (output) CloseHandle(output);
    if (errors) CloseHandle(errors);
    ::unlink(outputFile.c_str());
    ::unlink(errorFile.c_str());
    throw;
  }
  // A non-zero exit code is no error here: the caller has to check run.exitCode before relying on
  // the output.
  run.output = tailOf(outputFile, kLargestOutput);
  run.errors = tailOf(errorFile, kErrorsKept);
  ::unlink(outputFile.c_str());
  ::unlink(errorFile.c_str());
  return run;
}

}  // namespace backup
}  // namespace Corvell
