/*
 * Carries the Win32 service calls over to systemd: a service is a unit file in one folder, and its
 * running state is asked of a ServiceManager, by default one that runs systemctl. A manager handle
 * fixes the folder and passes it on to the service handles opened through it. Those keep only
 * folder and unit name, so a later call sees the file as it is then. Changes are gathered in a
 * ConfigChange, checked, written to the file and then made known to the manager. Failures end as
 * the thread's last error, with systemctl's words kept beside it.
 */
#include "platform/services.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/accounts.h"
#include "platform/atomic_file.h"
#include "platform/case_blind.h"
#include "platform/command_line.h"
#include "platform/file_io.h"
#include "platform/folder_listing.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/tool_run.h"
#include "platform/unit_file.h"

namespace platform {

namespace {

const char kDefaultUnitDirectory[] = "/etc/systemd/system";
const char kWantedBy[] = "multi-user.target";
const char kLocalSystem[] = "LocalSystem";

// Guards g_manager and g_unit_directory. Both are handed out as copies, so no back-end call runs
// under the lock, and a manager replaced during a call lives until that call is done.
std::mutex g_mutex;
std::shared_ptr<ServiceManager> g_manager;
std::string g_unit_directory;

// Returns false so that a caller can set the error and leave in one statement, whether it returns
// bool or BOOL.
bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Manager and service handles share this type, so finding the object is not enough: service_of and
// manager_for check is_manager and refuse the other kind with ERROR_INVALID_HANDLE.
class ServiceObject : public HandleObject {
 public:
  bool is_manager = true;
  std::string directory;  // the unit directory when opened
  std::string unit;       // for a service: its unit file name
};

std::string unit_path(const ServiceObject& service) { return service.directory + "/" + service.unit; }

bool read_text(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = io::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // close may change errno, and read_unit picks its error from it, so the read's own value is
      // put back. The end of the file (0) is the one successful way out.
      const int err = errno;
      ::close(fd);
      errno = err;
      return got == 0;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Runs a back-end call and turns its result into the Win32 shape.
bool manager_call(DWORD error) { return error == 0 ? true : fail(error); }

// The local account a service runs as: "" for LocalSystem, else the
// local user the name maps to (accounts.h), which must exist.
bool unix_account(const std::string& account, std::string& user) {
  if (equal_nocase(account, kLocalSystem) || equal_nocase(account, ".\\LocalSystem") ||
      equal_nocase(account, "NT AUTHORITY\\SYSTEM")) {
    // An empty user tells apply to drop the User key; systemd runs a system unit without one as
    // root.
    user.clear();
    return true;
  }
  std::string local;
  if (local_account_name(account, local) != 0 || find_local_user(local) != 0) return fail(ERROR_INVALID_SERVICE_ACCOUNT);
  user = local;
  return true;
}

// The ExecStart value of a Windows command line.
bool exec_start_of(const std::string& command_line, std::string& value) {
  if (!unit_value_allowed(command_line + " ")) return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> argv = split_command_line(command_line);
  if (argv.empty() || argv[0].empty()) return fail(ERROR_FILE_NOT_FOUND);
  std::string program;
  // A name without a leading slash is looked up as a program first, and only if that fails and it
  // holds a backslash is it mapped as a Windows path. `exists` is not looked at, so a mapped
  // program need not be there yet; nor is an absolute POSIX path checked.
  if (argv[0][0] != '/' && !find_program(argv[0], program)) {
    bool exists = false;
    if (argv[0].find('\\') == std::string::npos || !to_posix_path(argv[0], program, exists)) {
      return fail(ERROR_FILE_NOT_FOUND);
    }
  } else if (argv[0][0] == '/') {
    program = argv[0];
  }
  argv[0] = program;
  value = exec_start_value(argv);
  return true;
}

// The unit names of a dependency list (names each ended by a zero, the
// list by another); false with ERROR_INVALID_NAME.
bool dependency_units(const char* list, std::string& units) {
  units.clear();
  // Each step goes past a name and its zero: for "a", "b" and the closing zero the loop runs twice
  // and stops at the empty name. A null or empty list gives no units and succeeds.
  for (const char* name = list; name && *name; name += std::strlen(name) + 1) {
    std::string unit;
    if (!service_unit_name(name, unit)) return false;
    if (!units.empty()) units += ' ';
    units += unit;
  }
  return true;
}

// Null passes, as it means the text is not to change; for a refused text, fail() sets the error
// and supplies the false.
bool check_text(const char* text) { return text == nullptr || unit_value_allowed(text) || fail(ERROR_INVALID_PARAMETER); }

// The defaults change nothing. Null leaves a setting alone, but an empty string depends on the
// field: empty dependencies remove the old ones, while an empty start_name counts as no change.
struct ConfigChange {
  DWORD start_type = SERVICE_NO_CHANGE;
  const char* binary_path = nullptr;
  const char* dependencies = nullptr;
  const char* start_name = nullptr;
  const char* display_name = nullptr;
  const char* description = nullptr;
};

// Applies a change to the unit's text; false with the last error, before
// anything is written.
bool apply(UnitFile& unit, const ConfigChange& change) {
  // The checks that can fail come before the first set or remove, so a refused change leaves
  // `unit` as it was read.
  if (!check_text(change.display_name) || !check_text(change.description)) return false;
  std::string exec_start, requires_units, user;
  if (change.binary_path && !exec_start_of(change.binary_path, exec_start)) return false;
  if (change.dependencies && !dependency_units(change.dependencies, requires_units)) return false;
  const bool new_account = change.start_name && *change.start_name;
  if (new_account && !unix_account(change.start_name, user)) return false;

  if (change.display_name) unit.set("Unit", "Description", unit_text_value(change.display_name));
  if (change.description) unit.set("Unit", "X-Description", change.description);
  if (change.dependencies) {
    if (requires_units.empty()) {
      unit.remove("Unit", "Requires");
      unit.remove("Unit", "After");
    } else {
      // Requires alone would let systemd start both units at the same time; After makes this one
      // wait for those it needs.
      unit.set("Unit", "Requires", requires_units);
      unit.set("Unit", "After", requires_units);
    }
  }
  if (change.binary_path) {
    // A Type the unit already has is kept when its command line changes.
    unit.set("Service", "Type", unit.get("Service", "Type").value_or("simple"));
    unit.set("Service", "ExecStart", exec_start);
  }
  if (new_account) {
    if (user.empty()) {
      unit.remove("Service", "User");
    } else {
      unit.set("Service", "User", user);
    }
  }
  // SERVICE_NO_CHANGE must be tested first: it is a large number, and would otherwise count as a
  // start on demand and remove WantedBy.
  if (change.start_type != SERVICE_NO_CHANGE) {
    // Boot, system and automatic start (0 to 2) are written alike, as wanted by kWantedBy; on
    // demand (3) and disabled (4) both leave the key out.
    if (change.start_type <= SERVICE_AUTO_START) {
      unit.set("Install", "WantedBy", kWantedBy);
    } else {
      unit.remove("Install", "WantedBy");
    }
  }
  return true;
}

bool write_unit(const std::string& path, const UnitFile& unit) {
  if (!replace_file(path, unit.text(), 0644)) return fail(win_error_from_errno(errno));
  return true;
}

std::shared_ptr<ServiceObject> service_of(SC_HANDLE handle) {
  std::shared_ptr<ServiceObject> object = find_handle_as<ServiceObject>(handle);
  if (object && object->is_manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

// The unit's text, or ERROR_SERVICE_MARKED_FOR_DELETE when its file is gone.
bool read_unit(const ServiceObject& service, UnitFile& unit) {
  std::string text;
  if (!read_text(unit_path(service), text)) {
    // A handle outlives the unit's file, so a missing file means the service was deleted after it
    // was opened.
    return fail(errno == ENOENT ? ERROR_SERVICE_MARKED_FOR_DELETE : win_error_from_errno(errno));
  }
  unit = UnitFile::parse(text);
  return true;
}

bool change_config(SC_HANDLE handle, const ConfigChange& change) {
  std::shared_ptr<ServiceObject> service = service_of(handle);
  if (!service) return false;
  UnitFile unit;
  // The file is written before the manager is called, because systemctl enable takes its WantedBy
  // from the file on disk. A change refused by apply reaches neither the file nor the manager.
  if (!read_unit(*service, unit) || !apply(unit, change) || !write_unit(unit_path(*service), unit)) return false;
  std::shared_ptr<ServiceManager> manager = service_manager();
  if (change.start_type != SERVICE_NO_CHANGE &&
      !manager_call(manager->enable(service->unit, change.start_type <= SERVICE_AUTO_START))) {
    return false;
  }
  return manager_call(manager->reload());
}

// Text appended to a QUERY_SERVICE_CONFIGA's buffer.
void append_text(std::vector<char>& texts, const std::string& text) {
  texts.insert(texts.end(), text.begin(), text.end());
  texts.push_back('\0');
}

// What systemd itself tests to know that it runs the system (sd_booted).
const char kSystemdRunning[] = "/run/systemd/system";

// The last back-end failure of this thread and its explanation, set together. A later success does
// not clear them, which is why service_manager_reason compares the error code before it gives the
// words out.
thread_local DWORD t_refusal = 0;
thread_local std::string t_reason;

// systemctl with an argument vector: its exit code (-1 with the last error
// set when it could not run), its standard output when asked, its own
// words on its standard error.
int run_systemctl(const std::vector<std::string>& args, std::string* output, std::string& errors) {
  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), args.begin(), args.end());
  ToolRun run;
  if (!run_tool(words, false, run)) return -1;
  if (output) *output = run.output;
  errors = run.errors;
  // A run that did not end by itself has no exit code to use and counts as one that could not run.
  return run.ended ? run.exit_code : -1;
}

// systemctl's exit codes (LSB): 4 no permission, 5 no such unit. Any other
// failure is the manager's; it cannot be reached where systemd does not run
// the system or its bus is not there.
DWORD systemctl_error(int code, const std::string& errors) {
  switch (code) {
    case 0: return 0;
    case 4: return ERROR_ACCESS_DENIED;
    case 5: return ERROR_SERVICE_DOES_NOT_EXIST;
    case -1:
      // The fallback keeps the result from being 0, which the callers would take for success.
      return GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND;
    default:
      break;
  }
  // Reached for exit codes not listed above: exit code 1 means an unreachable manager if systemd's
  // folder is missing or the bus message is there, and ERROR_SERVICE_REQUEST_TIMEOUT otherwise.
  if (::access(kSystemdRunning, F_OK) != 0 || errors.find("Failed to connect to bus") != std::string::npos) {
    return RPC_S_SERVER_UNAVAILABLE;
  }
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

// Runs systemctl for a back-end call: 0, or the call's error with
// systemctl's words kept as the thread's reason.
DWORD systemctl(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::string errors;
  const int code = run_systemctl(args, output, errors);
  // Must directly follow the run: for code -1 it reads the last error that the run left, which
  // another call in between could change.
  const DWORD error = systemctl_error(code, errors);
  if (error == 0) return 0;
  std::string said;
  for (const std::string& line : printable_lines(errors)) said += (said.empty() ? "" : " ") + line;
  if (code == -1) said = "systemctl could not be run";
  if (!said.empty()) said = "systemctl: " + said;
  // The words are wrapped once more here: "Failed to connect to bus" becomes "the service manager
  // cannot be reached (systemctl: Failed to connect to bus)".
  if (error == RPC_S_SERVER_UNAVAILABLE) {
    said = "the service manager cannot be reached" + (said.empty() ? std::string() : " (" + said + ")");
  }
  set_service_manager_reason(error, said);
  return error;
}

class SystemdManager : public ServiceManager {
 public:
  DWORD reload() override { return systemctl({"daemon-reload"}); }
  // The "--" ends the options, so that a unit name beginning with a dash is not read as one.
  DWORD start(const std::string& unit) override { return systemctl({"start", "--", unit}); }
  DWORD stop(const std::string& unit) override {
    // A process that ignores SIGTERM would hold systemctl until its kill
    // time-out: the caller polls for the stop instead.
    return systemctl({"stop", "--no-block", "--", unit});
  }
  DWORD status(const std::string& unit, UnitStatus& status) override {
    std::string output;
    // systemctl show also succeeds for a unit it does not know, so a return of 0 does not prove
    // the unit exists; LoadState has to tell.
    if (DWORD error = systemctl({"show", "--property=ActiveState,LoadState", "--", unit}, &output)) return error;
    std::string active, load;
    for (std::size_t at = 0; at < output.size();) {
      std::size_t end = output.find('\n', at);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(at, end - at);
      // Lines are matched by key, not by position; 12 and 10 are the lengths of "ActiveState=" and
      // "LoadState=".
      if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
      if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
      at = end + 1;
    }
    // A unit whose file is gone but whose process still runs is "not-found" and "active", and
    // counts as loaded; "not-found" with "inactive" does not. OpenServiceA and CreateServiceA rely
    // on this to notice a deleted service that has not stopped.
    status.loaded = load == "loaded" || (load == "not-found" && active != "inactive" && active != "failed");
    if (active == "active" || active == "reloading") {
      status.state = SERVICE_RUNNING;
    } else if (active == "activating") {
      status.state = SERVICE_START_PENDING;
    } else if (active == "deactivating") {
      status.state = SERVICE_STOP_PENDING;
    } else {
      // Takes in "inactive", "failed" and a state that was not reported.
      status.state = SERVICE_STOPPED;
    }
    return 0;
  }
  DWORD enable(const std::string& unit, bool enabled) override {
    return systemctl({enabled ? "enable" : "disable", "--", unit});
  }
  DWORD is_enabled(const std::string& unit, bool& enabled) override {
    std::string output, errors;
    run_systemctl({"is-enabled", "--", unit}, &output, errors);  // not enabled: a non-zero exit
    // Matches the start of the output, so "enabled-runtime" counts too, while "disabled" and
    // "static" do not. If systemctl could not run, the output is empty and the unit reads as not
    // enabled, without an error.
    enabled = output.rfind("enabled", 0) == 0;
    return 0;
  }
};

}  // namespace

ServiceManager::~ServiceManager() = default;

std::shared_ptr<ServiceManager> systemd_service_manager() { return std::make_shared<SystemdManager>(); }

std::string service_manager_reason(DWORD error) { return error != 0 && error == t_refusal ? t_reason : std::string(); }

void set_service_manager_reason(DWORD error, const std::string& reason) {
  t_refusal = error;
  t_reason = reason;
}

// Setting null brings the systemd manager back, as service_manager() then makes a new one at its
// next call.
void set_service_manager(std::shared_ptr<ServiceManager> manager) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_manager = manager;
}

std::shared_ptr<ServiceManager> service_manager() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_manager) g_manager = systemd_service_manager();
  return g_manager;
}

// An empty directory restores the default. Handles already open keep the folder they were opened
// with.
void set_service_unit_directory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_unit_directory = directory;
}

std::string service_unit_directory() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_unit_directory.empty() ? kDefaultUnitDirectory : g_unit_directory;
}

namespace {

// False where there is none (errno 0) or the folder cannot be listed
// (errno set): a unit not found in a listing that failed may be there.
bool find_unit_in(const std::string& directory, const std::string& service, std::string& unit) {
  // errno is the second result and is cleared first, so that an old value is not taken for a
  // failed listing when the name itself is refused.
  errno = 0;
  if (!service_unit_name(service, unit)) return false;
  // The exact spelling is tried first. The listing then looks for one that differs only in case,
  // since Windows service names ignore case and Linux file names do not: "SPOOLER" finds the unit
  // of "Spooler", and `unit` takes the spelling on disk.
  if (file_exists(directory + "/" + unit)) return true;
  FolderListing listing(directory);
  while (const dirent* entry = listing.next()) {
    std::string other;
    if (service_of_unit_name(entry->d_name, other) && equal_nocase(other, service)) {
      unit = entry->d_name;
      return true;
    }
  }
  // A missing folder means there is no such unit, not an error. `unit` still holds the name made
  // from `service`, and both OpenServiceA and CreateServiceA go on with it.
  errno = listing.error() == ENOENT ? 0 : listing.error();
  return false;
}

}  // namespace

bool find_service_unit(const std::string& service, std::string& unit) {
  return find_unit_in(service_unit_directory(), service, unit);
}

}  // namespace platform

using namespace platform;

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD /*access*/) {
  // Only this computer can be managed: a null or empty name stands for it, and so does its own
  // name in any case.
  if (machine && *machine) {
    char computer[MAX_PATH + 1];
    DWORD size = sizeof computer;
    if (!GetComputerNameA(computer, &size) || !equal_nocase(machine, computer)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  if (database && !equal_nocase(database, SERVICES_ACTIVE_DATABASEA)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  auto object = std::make_shared<ServiceObject>();
  object->directory = service_unit_directory();
  // Write access to the folder is required whatever access was asked for, so a caller who only
  // wants to query is refused here too.
  if (::access(object->directory.c_str(), W_OK) != 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win_error_from_errno(errno));
    return nullptr;
  }
  return insert_handle(object);
}

namespace {

// The manager of `handle` and the unit file name of `name` (as written);
// null with the last error set.
std::shared_ptr<ServiceObject> manager_for(SC_HANDLE handle, const char* name, std::string& unit) {
  std::shared_ptr<ServiceObject> object = find_handle_as<ServiceObject>(handle);
  if (!object) return nullptr;
  if (!object->is_manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name || !service_unit_name(name, unit)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  return object;
}

SC_HANDLE service_handle(const ServiceObject& manager, const std::string& unit) {
  auto object = std::make_shared<ServiceObject>();
  object->is_manager = false;
  // Taken from the manager handle and not from the current setting, so both handles stay on the
  // same folder.
  object->directory = manager.directory;
  object->unit = unit;
  return insert_handle(object);
}

}  // namespace

SC_HANDLE OpenServiceA(SC_HANDLE manager_handle, const char* name, DWORD /*access*/) {
  std::string unit;
  std::shared_ptr<ServiceObject> manager = manager_for(manager_handle, name, unit);
  if (!manager) return nullptr;
  if (!find_unit_in(manager->directory, name, unit)) {
    // A folder that could not be listed may still hold the unit, so its error is reported instead
    // of a missing service.
    if (errno != 0) {
      set_last_error_from_errno(errno, ErrnoContext::Directory);
      return nullptr;
    }
    UnitStatus status;
    // Without a file the service can still be opened while it is loaded and not stopped, which
    // lets a caller watch or stop a deleted one. A status that cannot be read counts as no such
    // service.
    if (service_manager()->status(unit, status) != 0 || !status.loaded || status.state == SERVICE_STOPPED) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return nullptr;
    }
  }
  return service_handle(*manager, unit);
}

SC_HANDLE CreateServiceA(SC_HANDLE manager_handle, const char* name, const char* display_name, DWORD /*access*/,
                         DWORD /*service_type*/, DWORD start_type, DWORD /*error_control*/, const char* binary_path,
                         const char* /*group*/, DWORD* tag, const char* dependencies, const char* start_name,
                         const char* /*password*/) {
  std::string unit;
  std::shared_ptr<ServiceObject> manager = manager_for(manager_handle, name, unit);
  if (!manager) return nullptr;
  std::shared_ptr<ServiceManager> back_end = service_manager();
  if (find_unit_in(manager->directory, name, unit)) {
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  if (errno != 0) {  // another spelling of it may be there
    set_last_error_from_errno(errno, ErrnoContext::Directory);
    return nullptr;
  }
  UnitStatus status;
  // The file is gone but the old process still runs: as on Windows, the name is not free until it
  // has stopped. A status that cannot be read does not hold the creation up.
  if (back_end->status(unit, status) == 0 && status.loaded && status.state != SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return nullptr;
  }
  if (!binary_path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ConfigChange change;
  change.start_type = start_type;
  change.binary_path = binary_path;
  change.dependencies = dependencies ? dependencies : "";
  // Null or empty leaves the new unit without a User, which makes it a LocalSystem service.
  change.start_name = start_name;
  change.display_name = display_name ? display_name : name;
  UnitFile file = UnitFile::parse("[Unit]\n\n[Service]\nType=simple\n");
  if (!apply(file, change)) return nullptr;
  const std::string path = manager->directory + "/" + unit;
  if (!write_unit(path, file)) return nullptr;
  // The manager reads its units again before it is asked to enable the new one.
  DWORD error = back_end->reload();
  if (error == 0) error = back_end->enable(unit, start_type <= SERVICE_AUTO_START);
  if (error != 0) {
    // Takes the new file back, so that a failed creation does not block the next attempt with
    // ERROR_SERVICE_EXISTS. The last error is set after it, as the clean-up could change it.
    io::unlink(path.c_str());
    SetLastError(error);
    return nullptr;
  }
  if (tag) *tag = 0;
  return service_handle(*manager, unit);
}

BOOL DeleteService(SC_HANDLE handle) {
  std::shared_ptr<ServiceObject> service = service_of(handle);
  if (!service) return FALSE;
  const std::string path = unit_path(*service);
  if (!file_exists(path)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  std::shared_ptr<ServiceManager> manager = service_manager();
  // Disabled while the file is still there, so that no start-up link is left pointing at a deleted
  // unit. The service is not stopped: a running one goes on, and can still be opened until it
  // ends.
  if (!manager_call(manager->enable(service->unit, false))) return FALSE;
  if (io::unlink(path.c_str()) != 0 || !io::sync_folder(service->directory)) return fail(win_error_from_errno(errno));
  return manager_call(manager->reload());
}

BOOL StartServiceA(SC_HANDLE handle, DWORD /*argc*/, const char** /*argv*/) {
  std::shared_ptr<ServiceObject> service = service_of(handle);
  if (!service) return FALSE;
  std::shared_ptr<ServiceManager> manager = service_manager();
  UnitStatus status;
  if (!manager_call(manager->status(service->unit, status))) return FALSE;
  // The state is checked before the file, so a deleted service that still runs is reported as
  // already running. One that is stopping goes on to the start call.
  if (status.state == SERVICE_RUNNING || status.state == SERVICE_START_PENDING) {
    return fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  if (!file_exists(unit_path(*service))) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  return manager_call(manager->start(service->unit));
}

BOOL QueryServiceStatus(SC_HANDLE handle, SERVICE_STATUS* status) {
  std::shared_ptr<ServiceObject> service = service_of(handle);
  if (!service) return FALSE;
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  UnitStatus unit;
  if (!manager_call(service_manager()->status(service->unit, unit))) return FALSE;
  std::memset(status, 0, sizeof *status);
  status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status->dwCurrentState = unit.state;
  // Stop is offered only while the service runs, though ControlService also accepts it during the
  // start.
  status->dwControlsAccepted = unit.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  return TRUE;
}

BOOL ControlService(SC_HANDLE handle, DWORD control, SERVICE_STATUS* status) {
  std::shared_ptr<ServiceObject> service = service_of(handle);
  if (!service) return FALSE;
  if (control != SERVICE_CONTROL_STOP) return fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<ServiceManager> manager = service_manager();
  UnitStatus unit;
  if (!manager_call(manager->status(service->unit, unit))) return FALSE;
  if (unit.state == SERVICE_STOPPED) return fail(ERROR_SERVICE_NOT_ACTIVE);
  // A stop already under way counts as success and is not sent twice. The call does not wait for
  // the end; the caller polls QueryServiceStatus.
  if (unit.state != SERVICE_STOP_PENDING && !manager_call(manager->stop(service->unit))) return FALSE;
  // The control was sent: a status that cannot be read now is reported as
  // the stop pending, not as a failed control.
  if (status && !QueryServiceStatus(handle, status)) {
    std::memset(status, 0, sizeof *status);
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = SERVICE_STOP_PENDING;
  }
  return TRUE;
}

BOOL ChangeServiceConfigA(SC_HANDLE handle, DWORD /*service_type*/, DWORD start_type, DWORD /*error_control*/,
                          const char* binary_path, const char* /*group*/, DWORD* /*tag*/, const char* dependencies,
                          const char* start_name, const char* /*password*/, const char* display_name) {
  ConfigChange change;
  change.start_type = start_type;
  change.binary_path = binary_path;
  change.dependencies = dependencies;
  change.start_name = start_name;
  change.display_name = display_name;
  // Service type, error control, group, tag and password have no counterpart in the unit and are
  // ignored.
  return change_config(handle, change) ? TRUE : FALSE;
}

BOOL ChangeServiceConfig2A(SC_HANDLE handle, DWORD level, void* info) {
  if (level != SERVICE_CONFIG_DESCRIPTION || !info) return fail(ERROR_INVALID_PARAMETER);
  ConfigChange change;
  // A null description changes no text, but the unit is still written again and the manager
  // reloaded.
  change.description = static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription;
  return change_config(handle, change) ? TRUE : FALSE;
}

BOOL QueryServiceConfigA(SC_HANDLE handle, QUERY_SERVICE_CONFIGA* config, DWORD size, DWORD* needed) {
  std::shared_ptr<ServiceObject> service = service_of(handle);
  if (!service) return FALSE;
  UnitFile unit;
  if (!read_unit(*service, unit)) return FALSE;
  bool enabled = false;
  if (!manager_call(service_manager()->is_enabled(service->unit, enabled))) return FALSE;

  std::vector<std::string> argv;
  std::string command_line;
  // A unit whose ExecStart is missing or cannot be split is reported with an empty command line,
  // not as an error.
  if (exec_start_arguments(unit.get("Service", "ExecStart").value_or(""), argv)) {
    argv[0] = windows_program_path(argv[0]);
    command_line = join_command_line(argv);
  }
  std::string dependencies;
  for (const std::string& value : unit.get_all("Unit", "Requires")) {
    for (std::size_t at = 0; at < value.size();) {
      std::size_t end = value.find(' ', at);
      if (end == std::string::npos) end = value.size();
      std::string name;
      // Each name brings its own zero, and one more is added below to end the list: "a" and "b"
      // take five bytes with it. Units that service_of_unit_name does not accept are left out.
      if (service_of_unit_name(value.substr(at, end - at), name)) dependencies += name + '\0';
      at = end + 1;
    }
  }
  const std::optional<std::string> user = unit.get("Service", "User");
  std::string service_name;
  service_of_unit_name(service->unit, service_name);

  // The texts in the order of the pointers, each with its zero.
  std::vector<char> texts;
  // Offsets are kept instead of pointers, because `texts` moves as it grows and is copied into the
  // caller's buffer at the end. With a command line of 2 characters, no dependencies, LocalSystem
  // and a display name of 1 character, they are 0, 3, 4, 5 and 17, and the texts take 19 bytes.
  const std::size_t binary_at = texts.size();
  append_text(texts, command_line);
  const std::size_t group_at = texts.size();
  append_text(texts, "");
  const std::size_t dependencies_at = texts.size();
  texts.insert(texts.end(), dependencies.begin(), dependencies.end());
  texts.push_back('\0');
  const std::size_t start_name_at = texts.size();
  append_text(texts, user ? ".\\" + *user : kLocalSystem);
  const std::size_t display_at = texts.size();
  append_text(texts, unit_text_of(unit.get("Unit", "Description").value_or(service_name)));

  const DWORD total = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGA) + texts.size());
  // Stored before the size check, so that a call with a null `config` learns how much to allocate.
  if (needed) *needed = total;
  if (!config || size < total) return fail(ERROR_INSUFFICIENT_BUFFER);
  // The texts lie right behind the structure in the caller's buffer, so the pointers set below are
  // good only as long as that buffer.
  char* base = reinterpret_cast<char*>(config) + sizeof(QUERY_SERVICE_CONFIGA);
  std::memcpy(base, texts.data(), texts.size());
  config->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  // The unit only tells whether it is enabled: boot and system start read back as automatic, and
  // disabled as on demand.
  config->dwStartType = enabled ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
  config->dwErrorControl = SERVICE_ERROR_NORMAL;
  config->lpBinaryPathName = base + binary_at;
  config->lpLoadOrderGroup = base + group_at;
  config->dwTagId = 0;
  config->lpDependencies = base + dependencies_at;
  config->lpServiceStartName = base + start_name_at;
  config->lpDisplayName = base + display_at;
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) { return CloseHandle(handle); }
