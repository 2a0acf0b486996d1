#include "platform/library_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/folder_listing.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/root_only_path.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// exit() ends the main thread's thread_local objects before it runs the
// exit handlers, which may still load libraries: the text is kept only
// while it lives. The flag, trivially destroyed, stays readable to the end.
thread_local bool t_loader_error_gone = false;
struct LoaderError {
  std::string text;
  ~LoaderError() { t_loader_error_gone = true; }
};
thread_local LoaderError t_loader_error;

bool ends_with_nocase(const std::string& text, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  return text.size() >= n && strncasecmp(text.c_str() + text.size() - n, suffix, n) == 0;
}

HMODULE fail(DWORD error, const std::string& why) {
  if (!t_loader_error_gone) t_loader_error.text = why;
  SetLastError(error);
  return nullptr;
}

// `file` in `dir`, as written or without regard to case (Windows names).
// False where it is not there (errno 0) or `dir` cannot be listed (errno
// set): a name not found in a listing that failed may be there.
bool find_file(const std::string& dir, const std::string& file, std::string& path) {
  struct stat st;
  if (::stat((dir + "/" + file).c_str(), &st) == 0) {
    path = dir + "/" + file;
    return true;
  }
  FolderListing listing(dir);
  while (const dirent* entry = listing.next()) {
    if (strcasecmp(entry->d_name, file.c_str()) == 0) {
      path = dir + "/" + entry->d_name;
      return true;
    }
  }
  errno = listing.error() == ENOENT || listing.error() == ENOTDIR ? 0 : listing.error();
  return false;
}

// Where a root process may load `path`: a file that only root may change,
// in folders whose entries only root may rename (links on the way
// included), so that what dlopen maps is root's own choice. Empty, or why not.
std::string refused_by_root(const std::string& path) {
  std::string absolute = path;
  if (absolute[0] != '/') {
    char here[4096];
    if (!::getcwd(here, sizeof here)) return path + " could not be found: " + std::strerror(errno);
    absolute = std::string(here) + "/" + path;
  }
  RootWalk walk;
  const UniqueFd fd(open_from_root(absolute, true, walk));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return path + " could not be opened: " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return path + " is not a file";
  if (walk.untrusted.empty()) return std::string();
  return "root does not load " + path + ": " + walk.untrusted +
         " (a root process loads only a library that only root may change, in folders only root may write)";
}

}  // namespace

std::string library_file_name(const std::string& windows_name) {
  std::string base = windows_name;
  if (ends_with_nocase(base, ".so")) return base;
  if (ends_with_nocase(base, ".dll")) base.resize(base.size() - 4);
  return "lib" + base + ".so";
}

std::string module_directory(const void* address) {
  Dl_info info;
  if (::dladdr(address, &info) == 0 || !info.dli_fname) return ".";
  std::string file = info.dli_fname;
  std::string::size_type slash = file.find_last_of('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

std::string module_path(const void* address) {
  Dl_info info;
  if (::dladdr(address, &info) == 0 || !info.dli_fname) return std::string();
  char resolved[PATH_MAX];
  return ::realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string();
}

HMODULE load_library(const std::string& directory, const std::string& name) {
  std::string dir = directory;
  std::string file = name;
  std::string::size_type sep = name.find_last_of("\\/");
  if (sep != std::string::npos) {
    dir = name.substr(0, sep);
    file = name.substr(sep + 1);
    if (dir.empty()) dir = "/";
  }
  if (file.empty()) return fail(ERROR_MOD_NOT_FOUND, "empty library name");
  if (dir.empty()) dir = module_directory(reinterpret_cast<const void*>(&load_library));
  if (dir[0] != '/') {
    std::string posix;
    if (!to_posix_path(dir, posix)) return fail(GetLastError(), "bad library directory " + dir);
    dir = posix;
  }
  std::string path;
  if (!find_file(dir, library_file_name(file), path)) {
    if (const int err = errno) {
      return fail(win_error_from_errno(err, ErrnoContext::Directory), dir + " could not be listed: " + std::strerror(err));
    }
    return fail(ERROR_MOD_NOT_FOUND, library_file_name(file) + " not found in " + dir);
  }
  if (::geteuid() == 0) {
    const std::string refused = refused_by_root(path);
    if (!refused.empty()) return fail(ERROR_ACCESS_DENIED, refused);
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(ERROR_MOD_NOT_FOUND, why ? why : path);
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

FARPROC get_proc_address(HMODULE module, const char* symbol) {
  if (!module || !symbol) {
    fail(ERROR_INVALID_HANDLE, "no module");
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(module, symbol);
  if (!address) {
    fail(ERROR_PROC_NOT_FOUND, std::string("missing export ") + symbol);
    return nullptr;
  }
  FARPROC proc;
  static_assert(sizeof(proc) == sizeof(address), "function and object pointers differ");
  std::memcpy(&proc, &address, sizeof(proc));
  return proc;
}

BOOL free_library(HMODULE module) {
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (::dlclose(module) != 0) {
    fail(ERROR_INVALID_HANDLE, ::dlerror() ? ::dlerror() : "dlclose failed");
    return FALSE;
  }
  return TRUE;
}

std::string last_loader_error() { return t_loader_error_gone ? std::string() : t_loader_error.text; }

}  // namespace platform
