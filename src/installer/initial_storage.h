#pragma once
// The vault's first storage: the online storage group "SG01" with a
// location per chosen disk, the storage policy "SYSTEM" on system disks,
// the computer's volumes for the installer's storage page, a test of a
// network share and the file services made ready (the exports are declared
// in corvell_exports.h). This header holds what their tests reach.

#include <string>
#include <vector>

namespace Corvell {

// The drive roots ("C:\") of the system folder's drive and of every paging
// file ("PagingFiles"; none when it is not recorded). Raises
// std::runtime_error "GetSystemDirectory - failed" or "CRegKey.QueryValue -
// failed in getting PageFiles".
std::vector<std::string> systemDiskRoots();

// Whether the root (with its final backslash) is one of `roots`, without case.
bool isSystemDisk(const std::string& root, const std::vector<std::string>& roots);

}  // namespace Corvell
