#include "storage_io/defragmenter.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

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
constexpr std::int64_t kMostClustersAMove = 0xFFFFFFFF;  // the move's count is 32 bits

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

// One extent of a file: clusters [vcn, next) at `lcn`, -1 for a hole.
struct Extent {
  std::int64_t vcn;
  std::int64_t next;
  std::int64_t lcn;
};

// All extents of the file, many to a request; 0, or the error of a request
// that failed otherwise than with more to come or past the end.
DWORD readExtents(FileServicesHandle& file, std::vector<Extent>& extents) {
  extents.clear();
  constexpr std::size_t kBatch = 1024;
  // In 8-byte units, so that the record is aligned: its head, then 16 bytes an extent.
  std::vector<std::uint64_t> space(2 + 2 * kBatch);
  auto* answer = reinterpret_cast<RETRIEVAL_POINTERS_BUFFER*>(space.data());
  std::int64_t vcn = 0;
  for (;;) {
    STARTING_VCN_INPUT_BUFFER start{};
    start.StartingVcn.QuadPart = vcn;
    answer->ExtentCount = 0;
    DWORD returned = 0;
    const BOOL last = DeviceIoControl(static_cast<void*>(file), FSCTL_GET_RETRIEVAL_POINTERS, &start, sizeof start,
                                      answer, static_cast<DWORD>(space.size() * 8), &returned, nullptr);
    const DWORD error = last ? 0 : GetLastError();
    if (!last && error != kMoreData) return error == kEndOfFile ? 0 : error;
    const auto* items = &answer->Extents[0];  // ExtentCount of them
    std::int64_t from = answer->StartingVcn.QuadPart;
    for (DWORD i = 0; i < answer->ExtentCount; ++i) {
      extents.push_back({from, items[i].NextVcn.QuadPart, items[i].Lcn.QuadPart});
      from = items[i].NextVcn.QuadPart;
    }
    if (last || answer->ExtentCount == 0) return 0;
    vcn = from;
  }
}

void readExtentsOrRaise(FileServicesHandle& file, std::vector<Extent>& extents, const char* format) {
  const DWORD error = readExtents(file, extents);
  if (error) raise(format, error);
}

// The clusters that hold data, holes left out.
std::int64_t dataClusters(const std::vector<Extent>& extents) {
  std::int64_t clusters = 0;
  for (const Extent& e : extents)
    if (e.lcn >= 0) clusters += e.next - e.vcn;
  return clusters;
}

std::int64_t dataExtents(const std::vector<Extent>& extents) {
  std::int64_t count = 0;
  for (const Extent& e : extents)
    if (e.lcn >= 0) ++count;
  return count;
}

// Every extent with data starts on the volume where the one before ended.
bool contiguous(const std::vector<Extent>& extents) {
  const Extent* previous = nullptr;
  for (const Extent& e : extents) {
    if (e.lcn < 0) continue;
    if (previous && previous->lcn + (previous->next - previous->vcn) != e.lcn) return false;
    previous = &e;
  }
  return true;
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

// Bytes of a bitmap whose clusters are all in use.
constexpr std::int64_t kFullBlock = 4096;
const unsigned char* fullBlock() {
  static const std::array<unsigned char, kFullBlock> block = [] {
    std::array<unsigned char, kFullBlock> bytes;
    bytes.fill(0xFF);
    return bytes;
  }();
  return block.data();
}

// A free run being measured across parts of the bitmap.
struct FreeRun {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// First fit over one part of the bitmap, clusters base .. base + size, a
// 64-bit word at a time: full words end the run at once, free words add
// 64, only mixed words are walked bit by bit. `run` carries the free run
// from part to part. -1 when nothing fits yet.
std::int64_t firstFit(const unsigned char* bits, std::int64_t base, std::int64_t size, std::int64_t wanted,
                      FreeRun& run) {
  const std::int64_t wholeWords = size / 64 * 64;
  for (std::int64_t at = 0; at < size; at += 64) {
    if (run.length == 0) {
      // Outside a run, full words are passed over a block at a time (the
      // C library's vector compare), eight at a time, then one at a time.
      while (at + kFullBlock * 8 <= wholeWords && std::memcmp(bits + at / 8, fullBlock(), kFullBlock) == 0) {
        at += kFullBlock * 8;
      }
      while (at + 512 <= wholeWords) {
        std::uint64_t all = ~std::uint64_t{0};
        for (int i = 0; i < 8; ++i) all &= loadWord(bits + at / 8 + i * 8);
        if (all != ~std::uint64_t{0}) break;
        at += 512;
      }
      while (at < wholeWords && loadWord(bits + at / 8) == ~std::uint64_t{0}) at += 64;
      if (at >= size) break;
    }
    std::uint64_t word;
    if (at < wholeWords) {
      word = loadWord(bits + at / 8);
    } else {
      word = ~std::uint64_t{0};
      for (std::int64_t c = at; c < size; ++c)
        if (!((bits[c / 8] >> (c % 8)) & 1)) word &= ~(std::uint64_t{1} << (c - at));
    }
    if (word == ~std::uint64_t{0}) {
      run.length = 0;
      continue;
    }
    if (word == 0 && run.length + 64 < wanted) {
      if (run.length == 0) run.start = base + at;
      run.length += 64;
      continue;
    }
    for (int bit = 0; bit < 64; ++bit) {
      if ((word >> bit) & 1) {
        run.length = 0;
        continue;
      }
      if (run.length == 0) run.start = base + at + bit;
      if (++run.length >= wanted) return run.start;
    }
  }
  return -1;
}

// The bitmap is read a part at a time into one buffer small enough to stay
// in the processor's cache: a whole bitmap in one buffer (64 MiB for 2^29
// clusters) cost far more in fresh pages and copying than the walk itself.
constexpr std::size_t kBitmapPartBytes = 512 * 1024;

}  // namespace

std::string Defragmenter::GetDeviceFromFileName(const std::string& path) {
  if (path.size() < 3 || path[1] != ':') throw std::runtime_error("GetDeviceFromFileName: invalid device name");
  return "\\\\.\\" + path.substr(0, 2);
}

void Defragmenter::GetFileFragmentationInfo(FileServicesHandle file, std::int64_t& clusters, std::int64_t& extents) {
  std::vector<Extent> all;
  readExtentsOrRaise(file, all, "GetFileFragmentation: Failed to get retrieval pointers (%u)");
  extents = static_cast<std::int64_t>(all.size());
  clusters = all.empty() ? 0 : all.back().next;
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
  const std::int64_t wanted = clusters < 1 ? 1 : clusters;  // a request for nothing answers the first free cluster
  // In 8-byte units, so that the record is aligned; the call fills what is read.
  const std::size_t partBytes = static_cast<std::size_t>(std::min<std::int64_t>(kBitmapPartBytes, size / 8 + 8));
  std::vector<std::uint64_t> buffer((partBytes + 24 + 7) / 8);
  const DWORD bytes = static_cast<DWORD>(buffer.size() * 8);
  const auto* part = reinterpret_cast<const VOLUME_BITMAP_BUFFER*>(buffer.data());
  FreeRun run;
  for (std::int64_t lcn = 0; lcn < size;) {
    start.StartingLcn.QuadPart = lcn;
    if (!DeviceIoControl(static_cast<void*>(volume), FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, buffer.data(),
                         bytes, &returned, nullptr) &&
        GetLastError() != kMoreData) {
      raise("GetEmptySpace: failed to get volume bitmap (%u)", GetLastError());
    }
    const std::int64_t base = part->StartingLcn.QuadPart;
    const std::int64_t held = static_cast<std::int64_t>(returned - offsetof(VOLUME_BITMAP_BUFFER, Buffer)) * 8;
    const std::int64_t count = std::min({held, part->BitmapSize.QuadPart, size - base});
    if (base != lcn || count <= 0) break;  // the volume shrank meanwhile
    const std::int64_t found = firstFit(part->Buffer, base, count, wanted, run);
    if (found >= 0) return found;
    lcn += count;
  }
  if (clusters > 0) raise("GetEmptySpace: insufficient space to defragment (%u)", GetLastError());
  return -1;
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
  // The extents are read once a pass: before it, and after it to see what it did.
  std::vector<Extent> extents;
  readExtentsOrRaise(file.get(), extents, "GetFileFragmentation: Failed to get retrieval pointers (%u)");
  const std::int64_t before = dataExtents(extents);
  std::int32_t passes = kDefaultRetryCount;
  readGlobalSetting("DefragmentRetryCount", passes, kDefaultRetryCount);
  if (passes <= 0) raise("DefragmentFile: failed to move clusters -- retry count exhausted (%u)", GetLastError());
  DWORD refusal = 0;
  for (std::int32_t pass = 0; pass < passes; ++pass) {
    std::int64_t target = GetEmptySpace(volume.get(), dataClusters(extents));
    refusal = 0;
    // Extents that follow each other in the file go in one move (a move
    // takes any range of the file's clusters): a file system that moves
    // by copying pays for each request.
    for (std::size_t i = 0; i < extents.size() && refusal == 0;) {
      if (extents[i].lcn < 0) {
        ++i;  // holes stay holes
        continue;
      }
      const std::int64_t vcn = extents[i].vcn;
      std::int64_t next = extents[i].next;
      for (++i; i < extents.size() && extents[i].lcn >= 0 && extents[i].vcn == next &&
                extents[i].next - vcn <= kMostClustersAMove;
           ++i) {
        next = extents[i].next;
      }
      if (!moveClusters(volume.get(), file.get(), vcn, target, next - vcn)) {
        refusal = GetLastError();  // ends this pass
      } else {
        target += next - vcn;
      }
    }
    readExtentsOrRaise(file.get(), extents, "DefragmentFile: Failed to get retrieval pointers (%u)");
    if (contiguous(extents) && (refusal == 0 || pass + 1 == passes)) return;
  }
  if (refusal) raise("DefragmentFile: failed to move clusters -- retry count exhausted (%u)", refusal);
  // Every move was done, and yet the file is not in one piece.
  throw std::runtime_error(
      formatMessage("DefragmentFile: file left in %lld extents, %lld before -- retry count exhausted",
                    static_cast<long long>(dataExtents(extents)), static_cast<long long>(before)));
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
