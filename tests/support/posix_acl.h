#pragma once
// POSIX ACLs set from acl(5)'s short form ("u::rwx,u:4242:rwx,g::---,
// m::rwx,o::---") by libacl, for tests of who may write what. Programs that
// include it link libacl.

#include <sys/acl.h>

#include <string>

namespace vault_test {

// Gives `path` the ACL `text` of `type` (a default ACL: what is made in the
// folder inherits it); false where its file system keeps none.
inline bool set_acl(const std::string& path, const std::string& text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = ::acl_from_text(text.c_str());
  const bool set = acl && ::acl_set_file(path.c_str(), type, acl) == 0;
  if (acl) ::acl_free(acl);
  return set;
}

// Gives what is open as `fd` the access ACL `text`.
inline bool set_acl(int fd, const std::string& text) {
  acl_t acl = ::acl_from_text(text.c_str());
  const bool set = acl && ::acl_set_fd(fd, acl) == 0;
  if (acl) ::acl_free(acl);
  return set;
}

}  // namespace vault_test
