#pragma once
// Folder security in place of Windows's access control lists: POSIX ACLs.
// A full-control rule for an account, inherited by what the folder will
// hold, is one named-group entry rwx on the folder and the same entry in
// its default ACL.

#include <string>

namespace platform {

// Replaces the rules of the local group `group` ("HOST\name" or "name") on
// `folder` (a Windows or POSIX path) by one rwx entry and one default rwx
// entry. The folder is reached by descriptors (platform/vault_folder.h): a
// link on the way that another account could have made is refused
// (ERROR_ACCESS_DENIED, `why` naming it). 0, or a Windows error:
// ERROR_NONE_MAPPED (1332) for a group that is not known,
// ERROR_PATH_NOT_FOUND for a path outside the drives, the mapped errno of
// the ACL calls otherwise.
unsigned grant_group_full_access(const std::string& folder, const std::string& group, std::string* why = nullptr);

// How many entries of the group's there are in the folder's ACL and in its
// default ACL; false when the folder's ACLs cannot be read.
bool group_acl_entries(const std::string& folder, const std::string& group, int& access, int& inherited);

}  // namespace platform
