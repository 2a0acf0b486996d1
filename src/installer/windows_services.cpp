// The service exports: each empties the error list, opens the service
// manager and the service, does its work and answers the Windows error of
// the step that failed, 0 when all succeeded.
#include <functional>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "installer/export_frame.h"
#include "installer/service_handle.h"
#include "platform/last_error.h"

namespace Corvell {

namespace {

// The polls multiply out to waits in milliseconds: 150 polls of 200 ms let a start take 30 s, and
// 300 polls let a stop take 60 s.
constexpr unsigned kStartPolls = 150, kStopPolls = 300, kPollInterval = 200;

// The local service manager, its unit directory from the setting
// "ServiceUnitDirectory".
SC_HANDLE openServiceManager() {
  std::string directory;
  // The setting is read again at each open and handed over before the manager is opened, so a
  // changed directory takes effect at the next export call.
  sys_getconfigstr("ServiceUnitDirectory", directory, "/etc/systemd/system");
  platform::set_service_unit_directory(directory);
  return ::OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
}

// The error list emptied, nothing raised leaving.
int guarded(const char* name, const std::function<int()>& body) {
  // The list is global and shared by the exports, so emptying it first means that what it holds
  // afterwards belongs to this call alone.
  g_DLLErrors.clear();
  return guardedExport(name, body);
}

// Runs `work` on the named service: its error, or 0.
int onService(const char* export_name, const char* service, const std::function<bool(CServiceHandle&)>& work,
              DWORD missingResult = ERROR_SERVICE_DOES_NOT_EXIST) {
  // `missingResult` replaces just the "does not exist" error; passing 0 makes a missing service
  // count as success. Other open errors come back as they are. `work` must leave the last error
  // set before it answers false, since that error is all the caller gets.
  return guarded(export_name, [&] {
    CServiceHandle manager(openServiceManager());
    if (!manager) return static_cast<int>(GetLastError());
    CServiceHandle handle(::OpenServiceA(manager.get(), service, SERVICE_ALL_ACCESS));
    if (!handle) {
      const DWORD error = GetLastError();
      return static_cast<int>(error == ERROR_SERVICE_DOES_NOT_EXIST ? missingResult : error);
    }
    if (!work(handle)) return static_cast<int>(GetLastError());
    return 0;
  });
}

// A text that already starts with a quote is kept, so "/bin/sleep" 600 with the program in quotes
// stays a program and an argument. Unquoted text is taken whole as one path: /bin/sleep 600 would
// become a program named "sleep 600". Null gives an empty pair of quotes.
std::string quotedPath(const char* path) {
  const std::string text = path ? path : "";
  return !text.empty() && text[0] == '"' ? text : "\"" + text + "\"";
}

}  // namespace

}  // namespace Corvell

using Corvell::CServiceHandle;

extern "C" {

int InstallService(const char* name, const char* displayName, const char* path, const char* user,
                   const char* password, int startType, const char* dependencies) {
  return Corvell::guarded("InstallService", [&] {
    CServiceHandle manager(Corvell::openServiceManager());
    if (!manager) return static_cast<int>(GetLastError());
    if (CServiceHandle::Exists(manager.get(), name)) {
      // The old service is deleted but not stopped. The handle lives in this inner block so that
      // it is closed before the create below; an open handle would keep the deleted service, and
      // its name, in place.
      CServiceHandle old(::OpenServiceA(manager.get(), name, SERVICE_ALL_ACCESS));
      if (!old || !::DeleteService(old.get())) return static_cast<int>(GetLastError());
    }
    const std::string binary = Corvell::quotedPath(path);
    CServiceHandle created(::CreateServiceA(manager.get(), name, displayName, SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS,
                                            startType == 1 ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                                            SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, dependencies,
                                            user, password));
    return created ? 0 : static_cast<int>(GetLastError());
  });
}

int RemoveService(const char* name) {
  return Corvell::onService("RemoveService", name, [](CServiceHandle& service) {
    // The && keeps the order: a service that could not be stopped within the polls is not deleted,
    // and the stop's error is returned.
    return service.StopSingleService(Corvell::kStopPolls, Corvell::kPollInterval) && service.DeleteService();
  }, 0);
}

int StartupService(const char* name) {
  return Corvell::onService("StartupService", name, [](CServiceHandle& service) {
    return service.StartServiceA(Corvell::kStartPolls, Corvell::kPollInterval);
  });
}

int StopService(const char* name) {
  // A missing service has nothing to stop, so the 0 passed as the last argument reports success.
  return Corvell::onService("StopService", name, [](CServiceHandle& service) {
    return service.StopSingleService(Corvell::kStopPolls, Corvell::kPollInterval);
  }, 0);
}

int ServiceExists(const char* name) {
  return Corvell::guarded("ServiceExists", [&] {
    CServiceHandle manager(Corvell::openServiceManager());
    // Unlike the other exports this answers 1 for yes and 0 for no. A manager that cannot be
    // opened also gives 0, so 0 does not prove the service is absent.
    return manager && CServiceHandle::Exists(manager.get(), name) ? 1 : 0;
  });
}

int SetServiceRunAs(const char* name, const char* account, const char* password) {
  return Corvell::onService("SetServiceRunAs", name, [&](CServiceHandle& service) {
    return service.ChangeServiceCredentials(account, password);
  });
}

int ChangeServiceLocation(const char* name, const char* path) {
  const std::string binary = Corvell::quotedPath(path);
  return Corvell::onService("ChangeServiceLocation", name, [&](CServiceHandle& service) {
    // SERVICE_NO_CHANGE and the null arguments leave the other settings alone; only the command
    // line is replaced, arguments included.
    return ::ChangeServiceConfigA(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                  binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != FALSE;
  });
}

int ChangeServiceDescription(const char* name, const char* description) {
  return Corvell::onService("ChangeServiceDescription", name, [&](CServiceHandle& service) {
    // Null becomes an empty text, which clears the description, where a null pointer in the
    // structure would mean no change.
    SERVICE_DESCRIPTIONA info{const_cast<char*>(description ? description : "")};
    return ::ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, &info) != FALSE;
  });
}

int ChangeServiceDisplayName(const char* name, const char* displayName) {
  return Corvell::onService("ChangeServiceDisplayName", name, [&](CServiceHandle& service) {
    return ::ChangeServiceConfigA(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, displayName) != FALSE;
  });
}

int UpgradeServiceDependencies(const char* name, const char* dependencies) {
  return Corvell::onService("UpgradeServiceDependencies", name, [&](CServiceHandle& service) {
    // The list is names that each end in a zero, with one more zero after the last. Null is turned
    // into an empty list, which removes the dependencies, because a null argument would keep the
    // old ones.
    return ::ChangeServiceConfigA(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                  nullptr, nullptr, dependencies ? dependencies : "\0", nullptr, nullptr,
                                  nullptr) != FALSE;
  });
}

int GetServiceStartType(const char* name, int* startType) {
  return Corvell::onService("GetServiceStartType", name, [&](CServiceHandle& service) {
    // The structure and the strings it points to share this buffer, so its size must cover both;
    // 8192 bytes is the most the call can need.
    std::vector<char> buffer(8192);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (!::QueryServiceConfigA(service.get(), config, static_cast<DWORD>(buffer.size()), &needed)) return false;
    // Written only after a query that succeeded, so on failure the caller's value is untouched. A
    // null pointer is allowed.
    if (startType) *startType = static_cast<int>(config->dwStartType);
    return true;
  });
}

}  // extern "C"
