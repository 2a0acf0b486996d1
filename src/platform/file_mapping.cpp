/*
 * Gives the Win32 file-mapping calls over mmap. Creating or opening a mapping puts a
 * MappingObject, with a descriptor, a size and a write permission, in the handle table. Mapping a
 * view looks that object up, checks the request against it and records the new address in one
 * table shared by the process. Unmapping and flushing get only an address, so they work from that
 * table, under its mutex, and never see the handle.
 */
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/last_error.h"
#include "platform/shared_segment.h"

namespace platform {
namespace {

// View offsets must be multiples of this, and flush starts are rounded down to it, since mmap and
// msync take page-aligned positions.
constexpr std::uint64_t kPage = 4096;

class MappingObject : public HandleObject {
 public:
  MappingObject(std::shared_ptr<SharedSegment> segment, bool writable)
      : segment_(std::move(segment)), fd_(segment_->fd()), offset_(segment_->payload_offset()),
        size_(segment_->payload_size()), writable_(writable) {}
  // Takes ownership of `file_fd`, which the destructor closes; with the other constructor the
  // descriptor stays the segment's and is not closed here.
  MappingObject(int file_fd, std::uint64_t size, bool writable)
      : fd_(file_fd), offset_(0), size_(size), writable_(writable), owns_fd_(true) {}
  ~MappingObject() override {
    if (owns_fd_) ::close(fd_);
  }

  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t size() const { return size_; }
  bool writable() const { return writable_; }

 private:
  std::shared_ptr<SharedSegment> segment_;
  int fd_;
  std::uint64_t offset_;
  std::uint64_t size_;
  bool writable_;
  bool owns_fd_ = false;
};

struct View {
  void* map_base;
  std::size_t map_length;
  std::shared_ptr<MappingObject> keep_alive;
};

std::mutex g_views_mutex;
std::map<const void*, View>& views() {
  // Allocated once and never freed, so views can still be unmapped while other statics are
  // destroyed at exit.
  static auto* instance = new std::map<const void*, View>;
  return *instance;
}

HANDLE fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

}  // namespace

std::uint64_t file_mapping_size(HANDLE mapping) {
  auto object = find_handle_as<MappingObject>(mapping);
  return object ? object->size() : 0;
}

}  // namespace platform

using platform::MappingObject;

HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* /*attributes*/, DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, const char* name) {
  std::uint64_t size = (static_cast<std::uint64_t>(maximum_size_high) << 32) | maximum_size_low;
  // Only the low byte picks the protection; flags above it are dropped.
  bool writable = (protect & 0xFF) == PAGE_READWRITE;
  if (!writable && (protect & 0xFF) != PAGE_READONLY) return platform::fail(ERROR_INVALID_PARAMETER);
  if (file != INVALID_HANDLE_VALUE) {
    auto object = platform::find_handle(file);
    if (!object || object->native_fd() < 0) return platform::fail(ERROR_INVALID_HANDLE);
    if (name && *name) return platform::fail(ERROR_NOT_SUPPORTED);
    struct stat st;
    if (::fstat(object->native_fd(), &st) != 0) return platform::fail(platform::win_error_from_errno(errno));
    if (size == 0) size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return platform::fail(ERROR_FILE_INVALID);
    if (size > static_cast<std::uint64_t>(st.st_size)) {
      // Only a writable mapping may grow its file: 10000 bytes asked of a 4096-byte file extend it
      // to 10000, while a read-only mapping is refused.
      if (!writable) return platform::fail(ERROR_NOT_ENOUGH_MEMORY);
      if (::ftruncate(object->native_fd(), static_cast<off_t>(size)) != 0) {
        return platform::fail(platform::win_error_from_errno(errno));
      }
    }
    // The mapping gets its own descriptor, so the caller may close the file handle first.
    int fd = ::fcntl(object->native_fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return platform::fail(platform::win_error_from_errno(errno));
    HANDLE handle = platform::insert_handle(std::make_shared<MappingObject>(fd, size, writable));
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  if (size == 0) return platform::fail(ERROR_INVALID_PARAMETER);
  bool existed = false;
  auto segment = platform::SharedSegment::open(name, platform::ObjectKind::Mapping, true, size, nullptr, existed);
  if (!segment) return nullptr;
  HANDLE handle = platform::insert_handle(std::make_shared<MappingObject>(std::move(segment), writable));
  // Set last, because callers tell a new segment from a found one by the last error alone; the
  // handle is returned in both cases.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE OpenFileMappingA(DWORD desired_access, BOOL, const char* name) {
  if (!name) return platform::fail(ERROR_INVALID_PARAMETER);
  bool existed = false;
  auto segment = platform::SharedSegment::open(name, platform::ObjectKind::Mapping, false, 0, nullptr, existed);
  if (!segment) return nullptr;
  bool writable = (desired_access & (FILE_MAP_WRITE | FILE_MAP_ALL_ACCESS)) != 0;
  HANDLE handle = platform::insert_handle(std::make_shared<MappingObject>(std::move(segment), writable));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

void* MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low, std::size_t bytes) {
  auto object = platform::find_handle_as<MappingObject>(mapping);
  if (!object) return nullptr;
  std::uint64_t offset = (static_cast<std::uint64_t>(offset_high) << 32) | offset_low;
  bool write = (desired_access & FILE_MAP_WRITE) != 0 || desired_access == FILE_MAP_ALL_ACCESS;
  bool copy = (desired_access & FILE_MAP_COPY) != 0 && !write;
  if (write && !object->writable()) return platform::fail(ERROR_ACCESS_DENIED);
  // An offset past the end has to stop here: the subtractions below are unsigned and would wrap to
  // a huge length.
  if (offset % platform::kPage != 0 || offset > object->size()) return platform::fail(ERROR_INVALID_PARAMETER);
  if (bytes == 0) bytes = static_cast<std::size_t>(object->size() - offset);
  if (bytes == 0 || bytes > object->size() - offset) return platform::fail(ERROR_ACCESS_DENIED);
  // A copy view is writable whatever the mapping's protection, as MAP_PRIVATE keeps its changes
  // out of the shared object.
  int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
  void* base = ::mmap(nullptr, bytes, prot, copy ? MAP_PRIVATE : MAP_SHARED, object->fd(),
                      static_cast<off_t>(object->offset() + offset));
  if (base == MAP_FAILED) return platform::fail(ERROR_NOT_ENOUGH_MEMORY);
  std::lock_guard<std::mutex> lock(platform::g_views_mutex);
  platform::views()[base] = platform::View{base, bytes, std::move(object)};
  return base;
}

BOOL UnmapViewOfFile(const void* base) {
  platform::View view;
  {
    std::lock_guard<std::mutex> lock(platform::g_views_mutex);
    auto it = platform::views().find(base);
    if (it == platform::views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = std::move(it->second);
    // The entry goes before munmap: once the range is free, another thread's mmap may get the same
    // address, and its new entry would be the one erased.
    platform::views().erase(it);
  }
  ::munmap(view.map_base, view.map_length);
  return TRUE;
}

BOOL FlushViewOfFile(const void* base, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(platform::g_views_mutex);
  // The view that holds `base` is the last one starting at or below it. With views at 0x10000 and
  // 0x30000, upper_bound of 0x11000 finds the second, and the step back gives the first.
  auto it = platform::views().upper_bound(base);
  if (it == platform::views().begin()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  --it;
  const char* start = static_cast<const char*>(it->second.map_base);
  const char* p = static_cast<const char*>(base);
  if (p >= start + it->second.map_length) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  std::size_t rest = it->second.map_length - static_cast<std::size_t>(p - start);
  if (bytes == 0 || bytes > rest) bytes = rest;
  // msync needs a page-aligned start, so the range is widened downwards: 100 bytes at 5000 into
  // the view become 1004 bytes from 4096.
  const char* page = start + (static_cast<std::size_t>(p - start) / platform::kPage) * platform::kPage;
  if (::msync(const_cast<char*>(page), bytes + static_cast<std::size_t>(p - page), MS_SYNC) != 0) {
    SetLastError(platform::win_error_from_errno(errno));
    return FALSE;
  }
  return TRUE;
}
