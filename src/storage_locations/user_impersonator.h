#pragma once
// UserImpersonator: runs the calling thread's file access under another
// account for a while, for host programs. One object belongs to one thread;
// other threads keep their identity. The plain password is wiped when the
// object ends.

#include <string>

namespace StorageGroupsLocations {

class UserImpersonator {
 public:
  // Null texts count as empty.
  UserImpersonator(const char* user, const char* password, const char* domain);
  UserImpersonator(const UserImpersonator&) = default;
  UserImpersonator& operator=(const UserImpersonator&) = default;
  // Reverts the thread (unImpersonate) whether or not it impersonated; never raises.
  virtual ~UserImpersonator();

  // True, or VaultUtilities::Error (module 1, message 4099) "Can't
  // impersonate user - <step> failed, User <name>" with the thread unchanged.
  bool impersonate();
  // The thread runs as the process again; std::runtime_error when it cannot.
  void unImpersonate();

 private:
  std::string user;
  std::string password;  // plain: the logon takes it as it is
  std::string domain;
};

}  // namespace StorageGroupsLocations
