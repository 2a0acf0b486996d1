#include "storage_io/defragmenter.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/settings.h"
#include "platform/last_error.h"
#include "platform/volume_io.h"
#include "storage_io/file_services.h"

namespace VaultUtilities {

namespace {

// Stand-ins for the Win32 values the passes test the last error against.
constexpr DWORD kMoreData = ERROR_MORE_DATA;
constexpr DWORD kEndOfFile = ERROR_HANDLE_EOF;
constexpr std::int32_t kDefaultRetryCount = 3;
constexpr std::int64_t kFragmentRun = 5;

[[noreturn]] void raise(const char* format, DWORD error) {
  throw std::runtime_error(formatMessage(format, static_cast<unsigned>(error)));
}

bool isOpen(const FileServicesHandle& handle) {
  void* os = static_cast<void*>(handle);
  return os && os != INVALID_HANDLE_VALUE;
}

// Closes what it holds when the operation ends, however it ends.
class HandleGuard {
 public:
  explicit HandleGuard(FileServicesHandle handle) : handle_(std::move(handle)) {}
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  ~HandleGuard() { close(); }

  FileServicesHandle& get() { return handle_; }
  bool open() const { return isOpen(handle_); }
  void close() noexcept {
    if (!open()) return;
    try {
      FileServices().__CloseHandle(handle_);
    } catch (...) {
      // Closing must not replace the error that is on its way out.
    }
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  FileServicesHandle handle_;
};

FileServicesHandle openVolume(const std::string& device) {
  return FileServices().__CreateFile(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, FileServicesHandle());
}

FileServicesHandle openFile(const std::string& path, DWORD flags) {
  return FileServices().__CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, flags, FileServicesHandle());
}

// One extent of the file from `vcn`; the call's result with the last error as it left it.
BOOL retrievalPointers(FileServicesHandle& file, std::int64_t vcn, RETRIEVAL_POINTERS_BUFFER& extent) {
  STARTING_VCN_INPUT_BUFFER start{};
  start.StartingVcn.QuadPart = vcn;
  DWORD returned = 0;
  return DeviceIoControl(static_cast<void*>(file), FSCTL_GET_RETRIEVAL_POINTERS, &start, sizeof start, &extent,
                         sizeof extent, &returned, nullptr);
}

BOOL moveClusters(FileServicesHandle& volume, FileServicesHandle& file, std::int64_t vcn, std::int64_t lcn,
                  std::int64_t count) {
  MOVE_FILE_DATA move{};
  move.FileHandle = static_cast<void*>(file);
  move.StartingVcn.QuadPart = vcn;
  move.StartingLcn.QuadPart = lcn;
  move.ClusterCount = static_cast<DWORD>(count);
  DWORD returned = 0;
  return DeviceIoControl(static_cast<void*>(volume), FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned,
                         nullptr);
}

// Bit n % 64 of the word is cluster base + n, as the bitmap's bytes are
// ordered (little-endian), read with one load.
std::uint64_t loadWord(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// First fit over the bitmap, a 64-bit word at a time: full words end the run
// at once, free words add 64, only mixed words are walked bit by bit.
// Clusters at and after `size` count as in use. -1 when nothing fits.
std::int64_t firstFit(const unsigned char* bits, std::int64_t size, std::int64_t wanted) {
  if (wanted < 1) wanted = 1;  // a request for nothing answers the first free cluster
  std::int64_t start = 0;
  std::int64_t length = 0;
  const std::int64_t wholeWords = size / 64 * 64;
  for (std::int64_t base = 0; base < size; base += 64) {
    if (length == 0) {
      // Outside a run, full words are passed over in a tight loop.
      while (base < wholeWords && loadWord(bits + base / 8) == ~std::uint64_t{0}) base += 64;
      if (base >= size) break;
    }
    std::uint64_t word;
    if (base < wholeWords) {
      word = loadWord(bits + base / 8);
    } else {
      word = ~std::uint64_t{0};
      for (std::int64_t c = base; c < size; ++c)
        if (!((bits[c / 8] >> (c % 8)) & 1)) word &= ~(std::uint64_t{1} << (c - base));
    }
    if (word == ~std::uint64_t{0}) {
      length = 0;
      continue;
    }
    if (word == 0 && length + 64 < wanted) {
      if (length == 0) start = base;
      length += 64;
      continue;
    }
    for (int bit = 0; bit < 64; ++bit) {
      if ((word >> bit) & 1) {
        length = 0;
        continue;
      }
      if (length == 0) start = base + bit;
      if (++length >= wanted) return start;
    }
  }
  return -1;
}

}  // namespace

std::string Defragmenter::GetDeviceFromFileName(const std::string& path) {
  if (path.size() < 3 || path[1] != ':') throw std::runtime_error("GetDeviceFromFileName: invalid device name");
  return "\\\\.\\" + path.substr(0, 2);
}

void Defragmenter::GetFileFragmentationInfo(FileServicesHandle file, std::int64_t& clusters, std::int64_t& extents) {
  clusters = 0;
  extents = 0;
  std::int64_t next = 0;
  SetLastError(kMoreData);
  while (GetLastError() == kMoreData) {
    RETRIEVAL_POINTERS_BUFFER extent{};
    const BOOL done = retrievalPointers(file, next, extent);
    const DWORD error = GetLastError();
    if (!done && error != kMoreData && error != kEndOfFile) {
      raise("GetFileFragmentation: Failed to get retrieval pointers (%u)", error);
    }
    if (error == kEndOfFile) {
      if (extents > 0) clusters = next;
      break;
    }
    ++extents;
    next = extent.Extents[0].NextVcn.QuadPart;
  }
}

void Defragmenter::GetFileFragmentationInfo(const std::string& path, std::int64_t& clusters, std::int64_t& extents) {
  HandleGuard file(openFile(path, 0));
  if (!file.open()) raise("GetFileFragmentation: Failed to open file (%u)", GetLastError());
  GetFileFragmentationInfo(file.get(), clusters, extents);
}

std::int64_t Defragmenter::GetEmptySpace(FileServicesHandle volume, std::int64_t clusters) {
  STARTING_LCN_INPUT_BUFFER start{};
  VOLUME_BITMAP_BUFFER head[2];  // 32 bytes: room for the 24 asked for, aligned
  DWORD returned = 0;
  if (!DeviceIoControl(static_cast<void*>(volume), FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, head, 24, &returned,
                       nullptr) &&
      GetLastError() != kMoreData) {
    raise("GetEmptySpace: failed to get volume bitmap size (%u)", GetLastError());
  }
  const std::int64_t size = head[0].BitmapSize.QuadPart;
  // In 8-byte units, so that the record is aligned; the call fills what is read.
  const std::size_t words = static_cast<std::size_t>((size / 8 + 24 + 7) / 8);
  std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[words]);
  if (!DeviceIoControl(static_cast<void*>(volume), FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, buffer.get(),
                       static_cast<DWORD>(words * 8), &returned, nullptr)) {
    raise("GetEmptySpace: failed to get volume bitmap (%u)", GetLastError());
  }
  const auto* bitmap = reinterpret_cast<const VOLUME_BITMAP_BUFFER*>(buffer.get());
  const std::int64_t found = firstFit(bitmap->Buffer, bitmap->BitmapSize.QuadPart, clusters);
  if (found < 0 && clusters > 0) raise("GetEmptySpace: insufficient space to defragment (%u)", GetLastError());
  return found;
}

std::int64_t Defragmenter::GetEmptySpace(const std::string& device, std::int64_t clusters) {
  if (device.size() < 6 || device.compare(0, 4, "\\\\.\\") != 0 || device[5] != ':') {
    throw std::runtime_error("GetEmptySpace: invalid device name");
  }
  HandleGuard volume(openVolume(device.substr(0, 6)));
  if (!volume.open()) raise("GetEmptySpace: failed to open volume (%u)", GetLastError());
  return GetEmptySpace(volume.get(), clusters);
}

void Defragmenter::DefragmentFile(const std::string& path) {
  HandleGuard volume(openVolume(GetDeviceFromFileName(path)));
  if (!volume.open()) raise("DefragmentFile: failed to open volume (%u)", GetLastError());
  HandleGuard file(openFile(path, FILE_FLAG_NO_BUFFERING));
  if (!file.open()) raise("DefragmentFile: failed to open file (%u)", GetLastError());
  std::int64_t clusters = 0;
  std::int64_t extents = 0;
  GetFileFragmentationInfo(file.get(), clusters, extents);
  std::int32_t passes = kDefaultRetryCount;
  readGlobalSetting("DefragmentRetryCount", passes, kDefaultRetryCount);
  for (std::int32_t pass = 0; pass < passes; ++pass) {
    std::int64_t target = GetEmptySpace(volume.get(), clusters);
    std::int64_t vcn = 0;
    SetLastError(kMoreData);
    while (GetLastError() == kMoreData) {
      RETRIEVAL_POINTERS_BUFFER extent{};
      const BOOL done = retrievalPointers(file.get(), vcn, extent);
      const DWORD error = GetLastError();
      if (!done && error != kMoreData && error != kEndOfFile) {
        raise("DefragmentFile: Failed to get retrieval pointers (%u)", error);
      }
      if (error == kEndOfFile) return;  // every extent moved
      const std::int64_t count = extent.Extents[0].NextVcn.QuadPart - vcn;
      if (!moveClusters(volume.get(), file.get(), vcn, target, count)) break;  // ends this pass
      target += count;
      vcn = extent.Extents[0].NextVcn.QuadPart;
    }
  }
  raise("DefragmentFile: failed to move clusters -- retry count exhausted (%u)", GetLastError());
}

void Defragmenter::FragmentFile(const std::string& path) {
  HandleGuard volume(openVolume(GetDeviceFromFileName(path)));
  if (!volume.open()) raise("FragmentFile: failed to open volume (%u)", GetLastError());
  HandleGuard file(openFile(path, FILE_FLAG_NO_BUFFERING));
  if (!file.open()) raise("FragmentFile: failed to open file (%u)", GetLastError());
  const std::int64_t target = GetEmptySpace(volume.get(), kFragmentRun);
  if (!moveClusters(volume.get(), file.get(), 0, target, 1)) {
    raise("FragmentFile: failed to move clusters (%u)", GetLastError());
  }
}

void Defragmenter::PreallocateFile(const std::string& path, std::int64_t size) {
  {
    FileServices files;
    HandleGuard file(files.__CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                        FileServicesHandle()));
    if (!file.open()) raise("PreallocateFile: failed to open file (%u)", GetLastError());
    LONG high = static_cast<LONG>(size >> 32);
    files.__SetFilePointer(file.get(), static_cast<LONG>(size & 0xFFFFFFFF), &high, FILE_BEGIN);
    files.__SetEndOfFile(file.get());
  }
  std::int64_t clusters = 0;
  std::int64_t extents = 0;
  GetFileFragmentationInfo(path, clusters, extents);
  if (extents > 1) DefragmentFile(path);
}

}  // namespace VaultUtilities
