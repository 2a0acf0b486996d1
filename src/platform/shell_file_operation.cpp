/*
 * Carries out shell-style copy, move, rename and delete requests on whole folder trees. The
 * request's source and target lists are split into names, wildcards are expanded to full paths,
 * and each path goes to a recursive helper that works depth first. Failure travels back as false
 * with the reason in the thread's last error, which becomes the return value. Work stops at the
 * first failure, and what was already done stays done.
 */
#include "platform/shell_file_operation.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/find_files.h"
#include "platform/last_error.h"

namespace {

// The list must end with an empty string: "a\0b\0\0" gives "a" and "b". A null list gives no
// names.
std::vector<std::string> name_list(const char* list) {
  std::vector<std::string> names;
  for (const char* p = list; p && *p; p += std::strlen(p) + 1) names.push_back(p);
  return names;
}

std::string directory_part(const std::string& path) {
  std::string::size_type sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

// The names a source stands for: itself, or its wildcard's matches; false
// with the last error set where its folder cannot be listed whole.
bool expand(const std::string& source, bool files_only, std::vector<std::string>& out) {
  // A plain name passes unchecked, so `files_only` filters wildcard matches alone.
  if (source.find_first_of("*?") == std::string::npos) {
    out.push_back(source);
    return true;
  }
  const DWORD error = platform::for_each_found(source, [&](const WIN32_FIND_DATAA& data) {
    if (std::strcmp(data.cFileName, ".") != 0 && std::strcmp(data.cFileName, "..") != 0 &&
        !(files_only && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))) {
      out.push_back(directory_part(source) + data.cFileName);
    }
    return true;
  });
  SetLastError(error);
  // A pattern that matches nothing succeeds and adds no names.
  return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND;
}

// False for a missing path too, so the tree helpers then try it as a file and that call reports
// the error.
bool is_directory(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool children(const std::string& dir, std::vector<std::string>& names) { return expand(dir + "\\*", false, names); }

bool delete_tree(const std::string& path) {
  // A read-only attribute would make the deletion fail.
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!is_directory(path)) return DeleteFileA(path.c_str()) != FALSE;
  std::vector<std::string> names;
  if (!children(path, names)) return false;
  for (const std::string& child : names) {
    if (!delete_tree(child)) return false;
  }
  return RemoveDirectoryA(path.c_str()) != FALSE;
}

bool copy_tree(const std::string& from, const std::string& to) {
  if (!is_directory(from)) return CopyFileA(from.c_str(), to.c_str(), FALSE) != FALSE;
  std::vector<std::string> names;
  // Listed before the target is made, so an unreadable folder leaves no empty copy behind.
  if (!children(from, names)) return false;  // a copy short of what the folder holds
  if (!is_directory(to) && !CreateDirectoryA(to.c_str(), nullptr)) return false;
  for (const std::string& child : names) {
    if (!copy_tree(child, to + "\\" + child.substr(child.find_last_of("\\/") + 1))) return false;
  }
  return true;
}

bool move_tree(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return true;
  // Copying takes over across volumes, or where both ends are folders, which merges them because a
  // move cannot replace an existing folder. The source is deleted only after a complete copy.
  if (GetLastError() != ERROR_NOT_SAME_DEVICE && !(is_directory(from) && is_directory(to))) return false;
  return copy_tree(from, to) && delete_tree(from);
}

}  // namespace

int SHFileOperationA(LPSHFILEOPSTRUCTA operation) {
  if (!operation || operation->wFunc < FO_MOVE || operation->wFunc > FO_RENAME) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  operation->fAnyOperationsAborted = FALSE;
  std::vector<std::string> sources = name_list(operation->pFrom);
  std::vector<std::string> targets = name_list(operation->pTo);
  bool multiple = (operation->fFlags & FOF_MULTIDESTFILES) != 0;
  bool files_only = (operation->fFlags & FOF_FILESONLY) != 0;
  // Equal counts keep `targets[i]` in range below.
  if (sources.empty() || (operation->wFunc != FO_DELETE && targets.empty()) ||
      (multiple && targets.size() != sources.size())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::vector<std::string> names;
    if (!expand(sources[i], files_only, names)) return static_cast<int>(GetLastError());
    for (const std::string& name : names) {
      if (GetFileAttributesA(name.c_str()) == INVALID_FILE_ATTRIBUTES) return static_cast<int>(GetLastError());
      bool ok;
      if (operation->wFunc == FO_DELETE) {
        ok = delete_tree(name);
      } else {
        std::string target = targets[multiple ? i : 0];
        // Into an existing directory the name keeps its own last component.
        if (operation->wFunc != FO_RENAME && is_directory(target) && !(multiple && is_directory(name))) {
          // Copying "a\f.txt" into the existing folder "b" gives "b\f.txt". A folder paired with
          // its own target is merged into it instead.
          target += "\\" + name.substr(name.find_last_of("\\/") + 1);
        }
        ok = operation->wFunc == FO_COPY ? copy_tree(name, target) : move_tree(name, target);
      }
      if (!ok) return static_cast<int>(GetLastError());
    }
  }
  // Clears the ERROR_FILE_NOT_FOUND an unmatched wildcard may have left.
  SetLastError(ERROR_SUCCESS);
  return 0;
}
