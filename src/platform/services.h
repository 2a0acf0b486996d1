#pragma once
// Windows services over systemd. A service is a unit file in the service
// unit directory (default /etc/systemd/system), named by service_unit_name
// (unit_file.h):
//   [Unit]     Description= (display name), X-Description= (description),
//              Requires= and After= (dependencies)
//   [Service]  Type=simple, ExecStart= (program path, split by the Windows
//              rules, the program mapped to its POSIX path), User= (account)
//   [Install]  WantedBy=multi-user.target for automatic start (the unit is
//              then enabled; other start types leave it disabled)
// Unit files are written and changed only through replace_file (mode 0644),
// so the service manager reads the old unit or the new, whole. Changes keep
// every line they do not set, so hand edits survive.
//
// Control goes through a back-end: systemd (systemctl) by default, or what
// set_service_manager installs (tests install a double that reads the same
// unit files). No password is kept: a unit runs as its User= without one,
// so the password arguments are accepted and dropped.
//
// Service names compare case-insensitively, as the Windows service manager
// compares them: the unit file found in any case is the service's.

#include <memory>
#include <string>

#include "platform/win_types.h"

typedef HANDLE SC_HANDLE;

constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_BOOT_START = 0, SERVICE_SYSTEM_START = 1, SERVICE_AUTO_START = 2, SERVICE_DEMAND_START = 3,
                SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
constexpr DWORD SERVICE_STOPPED = 1, SERVICE_START_PENDING = 2, SERVICE_STOP_PENDING = 3, SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;
#define SERVICES_ACTIVE_DATABASEA "ServicesActive"

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// What QueryServiceConfigA writes at the start of the caller's buffer; the
// texts follow it in the same buffer.
struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char* lpBinaryPathName;   // as a Windows command line
  char* lpLoadOrderGroup;   // ""
  DWORD dwTagId;
  char* lpDependencies;     // names each ended by a zero, the list by another
  char* lpServiceStartName; // "LocalSystem" without User=
  char* lpDisplayName;
};

struct SERVICE_DESCRIPTIONA {
  char* lpDescription;
};

// `machine` null or empty (this computer), `database` null or
// "ServicesActive"; ERROR_ACCESS_DENIED when the unit directory cannot be
// written, ERROR_INVALID_NAME for another database.
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access);
// ERROR_SERVICE_DOES_NOT_EXIST without a unit (a unit removed while it runs
// opens until it stops: marked for deletion), ERROR_INVALID_NAME for a name
// that cannot be one.
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access);
// Writes the unit; ERROR_SERVICE_EXISTS, ERROR_SERVICE_MARKED_FOR_DELETE,
// ERROR_INVALID_NAME (name, dependency), ERROR_INVALID_PARAMETER (a text
// with a line break or control character), ERROR_FILE_NOT_FOUND (a program
// that cannot be mapped), ERROR_INVALID_SERVICE_ACCOUNT (no such account).
// `group`, `tag` and `password` are not kept.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control, const char* binary_path,
                         const char* group, DWORD* tag, const char* dependencies, const char* start_name,
                         const char* password);
// Removes the unit; a running service stays, marked for deletion, until it
// stops (ERROR_SERVICE_MARKED_FOR_DELETE for a second delete).
BOOL DeleteService(SC_HANDLE service);
// Arguments are not passed (units have none). ERROR_SERVICE_ALREADY_RUNNING,
// or the back-end's error.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);
// SERVICE_CONTROL_STOP only; ERROR_SERVICE_NOT_ACTIVE for a stopped service.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// Null texts and SERVICE_NO_CHANGE leave a key as it is; an empty
// `start_name` too. Checks as CreateServiceA.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD service_type, DWORD start_type, DWORD error_control,
                          const char* binary_path, const char* group, DWORD* tag, const char* dependencies,
                          const char* start_name, const char* password, const char* display_name);
// SERVICE_CONFIG_DESCRIPTION (a SERVICE_DESCRIPTIONA; null text: no change).
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD level, void* info);
// ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD size, DWORD* needed);
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace platform {

// What a back-end reports of a unit.
struct UnitStatus {
  DWORD state = SERVICE_STOPPED;  // SERVICE_STOPPED ... SERVICE_RUNNING
  bool loaded = false;            // known to the manager (with or without its file)
};

// The service manager behind the calls above. Results are Windows error
// codes, 0 for success. `unit` is a unit file name of the unit directory.
class ServiceManager {
 public:
  virtual ~ServiceManager();
  // The unit files changed: read them again.
  virtual DWORD reload() = 0;
  // Starts a stopped unit (Type=simple: running once its program runs).
  virtual DWORD start(const std::string& unit) = 0;
  // Asks a running unit to stop (SIGTERM); returns without waiting.
  virtual DWORD stop(const std::string& unit) = 0;
  virtual DWORD status(const std::string& unit, UnitStatus& status) = 0;
  // Links the unit into multi-user.target, or unlinks it.
  virtual DWORD enable(const std::string& unit, bool enabled) = 0;
  virtual DWORD is_enabled(const std::string& unit, bool& enabled) = 0;
};

// systemd through systemctl.
std::shared_ptr<ServiceManager> systemd_service_manager();
// What the back-end said when it last refused a call of this thread with
// `error` (systemctl's own words: that the service manager cannot be
// reached and why, why a start failed); empty when it said nothing or its
// last refusal was another error. Where systemd is not running (a
// container, a chroot) the back-end refuses with RPC_S_SERVER_UNAVAILABLE.
std::string service_manager_reason(DWORD error);
// For back-ends: keeps the words of a refusal with `error`.
void set_service_manager_reason(DWORD error, const std::string& reason);

// The back-end for later calls; null puts systemd back.
void set_service_manager(std::shared_ptr<ServiceManager> manager);
std::shared_ptr<ServiceManager> service_manager();

// The folder of the unit files; empty puts the default back.
void set_service_unit_directory(const std::string& directory);
std::string service_unit_directory();

// The unit file of a service (found in any case of its name), or false.
bool find_service_unit(const std::string& service, std::string& unit);

}  // namespace platform
