// A library that leaves a mark beside itself in whatever process loads it
// ("<its path>.loaded"): tests of what a root process may load see from
// the mark whether any of its code ran.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

__attribute__((constructor)) void markLoaded() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&markLoaded), &info) == 0 || !info.dli_fname) return;
  const int fd = ::open((std::string(info.dli_fname) + ".loaded").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace
