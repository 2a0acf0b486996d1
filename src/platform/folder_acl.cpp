#include "platform/folder_acl.h"

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/unique_fd.h"
#include "platform/vault_folder.h"

namespace platform {

namespace {

// 0, ERROR_PATH_NOT_FOUND or ERROR_NONE_MAPPED.
unsigned resolve(const std::string& folder, const std::string& account, std::string& posix, gid_t& gid) {
  if (!folder.empty() && folder[0] == '/') {
    posix = folder;
  } else if (!to_posix_path(folder, posix)) {
    return ERROR_PATH_NOT_FOUND;
  }
  // Windows names ignore case; local names are lower case.
  std::string name = account.substr(account.find('\\') == std::string::npos ? 0 : account.find('\\') + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<char> buffer(16384);
  struct group entry;
  struct group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return ERROR_NONE_MAPPED;
  }
  gid = found->gr_gid;
  return 0;
}

bool isGroupEntry(acl_entry_t entry, gid_t gid) {
  acl_tag_t tag;
  if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_GROUP) return false;
  void* qualifier = acl_get_qualifier(entry);
  if (!qualifier) return false;
  const bool same = *static_cast<gid_t*>(qualifier) == gid;
  acl_free(qualifier);
  return same;
}

int countOf(acl_t acl, gid_t gid) {
  int count = 0;
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &entry) == 1; id = ACL_NEXT_ENTRY)
    count += isGroupEntry(entry, gid);
  return count;
}

// The ACL with the group's entries removed and one rwx entry for it, its mask recalculated.
int withOneEntry(acl_t& acl, gid_t gid) {
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &entry) == 1;) {
    if (isGroupEntry(entry, gid)) {
      if (acl_delete_entry(acl, entry) != 0) return -1;
      id = ACL_FIRST_ENTRY;  // deleting invalidates the walk
    } else {
      id = ACL_NEXT_ENTRY;
    }
  }
  acl_permset_t permissions;
  if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, ACL_GROUP) != 0 ||
      acl_set_qualifier(entry, &gid) != 0 || acl_get_permset(entry, &permissions) != 0 ||
      acl_clear_perms(permissions) != 0 || acl_add_perm(permissions, ACL_READ) != 0 ||
      acl_add_perm(permissions, ACL_WRITE) != 0 || acl_add_perm(permissions, ACL_EXECUTE) != 0) {
    return -1;
  }
  return acl_calc_mask(&acl);
}

}  // namespace

unsigned grant_group_full_access(const std::string& folder, const std::string& group, std::string* why) {
  std::string posix;
  gid_t gid = 0;
  if (const unsigned error = resolve(folder, group, posix, gid)) return error;
  // Reached by descriptors: the folder's path could lead elsewhere where
  // another account put a link on the way, and root would open up what it
  // names. Its default ACL is set through /proc, which names the folder
  // reached.
  std::string refused;
  const int fd = open_walked_folder(posix, 0, false, refused);
  if (fd < 0) {
    const int err = errno;
    if (why) *why = refused;
    return win_error_from_errno(err);
  }
  const UniqueFd closer(fd);
  const std::string reached = "/proc/self/fd/" + std::to_string(fd);
  acl_t access = acl_get_fd(fd);
  if (!access) return win_error_from_errno(errno);
  acl_t inherited = acl_get_file(reached.c_str(), ACL_TYPE_DEFAULT);
  if (!inherited) {
    const int err = errno;
    acl_free(access);
    return win_error_from_errno(err);
  }
  // An empty default ACL gets the owner, group and other entries of the access one.
  if (acl_entries(inherited) == 0) {
    acl_free(inherited);
    inherited = acl_dup(access);
  }
  unsigned result = 0;
  errno = 0;
  if (!inherited || withOneEntry(access, gid) != 0 || withOneEntry(inherited, gid) != 0 ||
      acl_set_fd(fd, access) != 0 || acl_set_file(reached.c_str(), ACL_TYPE_DEFAULT, inherited) != 0) {
    result = errno ? win_error_from_errno(errno) : ERROR_INVALID_DATA;
  }
  acl_free(access);
  if (inherited) acl_free(inherited);
  return result;
}

bool group_acl_entries(const std::string& folder, const std::string& group, int& access, int& inherited) {
  std::string posix;
  gid_t gid = 0;
  if (resolve(folder, group, posix, gid) != 0) return false;
  acl_t own = acl_get_file(posix.c_str(), ACL_TYPE_ACCESS);
  acl_t defaults = acl_get_file(posix.c_str(), ACL_TYPE_DEFAULT);
  const bool ok = own && defaults;
  if (ok) {
    access = countOf(own, gid);
    inherited = countOf(defaults, gid);
  }
  if (own) acl_free(own);
  if (defaults) acl_free(defaults);
  return ok;
}

}  // namespace platform
