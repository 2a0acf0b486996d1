/*
 * Answers the cluster control codes on open handles and picks the VolumeBackEnd that supplies the
 * facts. DeviceIoControl sorts calls by the kind of handle; a helper then checks the caller's
 * buffers, asks a back-end for runs, bits or a move, and packs the result into the Windows record.
 * Back-ends come from a process-wide, mutex-guarded map keyed by lower-case drive letter, and a
 * drive without an entry gets one over its real folder. File handles are traced back to a drive
 * through the resolved path of their descriptor, so drives that are links need a second lookup.
 * Failures set the last error and return FALSE.
 */
#include "platform/volume_io.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/environment.h"
#include "platform/ext4_volume.h"
#include "platform/file_api.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"

namespace platform {

VolumeBackEnd::~VolumeBackEnd() = default;

namespace {

struct BackEnds {
  std::mutex mutex;
  std::map<char, std::shared_ptr<VolumeBackEnd>> installed;
};

BackEnds& back_ends() {
  static BackEnds* all = new BackEnds();  // outlives static destructors
  return *all;
}

std::string drive_root(char letter) { return vault_root() + "/drives/" + letter; }

// Expects a lower-case letter, as the map's keys are. The shared pointer is copied under the lock,
// so a caller can go on using its back-end after another thread has replaced or removed the entry.
std::shared_ptr<VolumeBackEnd> installed_back_end(char letter) {
  std::lock_guard<std::mutex> lock(back_ends().mutex);
  auto found = back_ends().installed.find(letter);
  return found == back_ends().installed.end() ? nullptr : found->second;
}

class VolumeHandle : public HandleObject {
 public:
  explicit VolumeHandle(char letter) : letter(letter) {}
  // The installed back-end of the drive, else this handle's own one of the
  // real file system, which keeps what the moves of one file share (their
  // donor) until the handle closes.
  std::shared_ptr<VolumeBackEnd> back_end() {
    // Looked up on each call, so a handle that is already open follows a later install or removal.
    if (std::shared_ptr<VolumeBackEnd> installed = installed_back_end(letter)) return installed;
    // Without this lock two first calls at once could each make a back-end, and the moves of one
    // file would no longer share one.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!own_) own_ = make_file_system_volume(drive_root(letter));
    return own_;
  }
  const char letter;

 private:
  std::mutex mutex_;
  std::shared_ptr<VolumeBackEnd> own_;
};

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The descriptor and path of a file handle of CreateFileA.
bool volume_file(HANDLE handle, VolumeFile& file) {
  file.fd = file_descriptor(handle);
  if (file.fd < 0) return false;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(file.fd);
  // readlink writes no terminating zero, so the length it returns is what bounds the path.
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return false;
  file.posix_path.assign(path, static_cast<std::size_t>(n));
  return true;
}

// A resolved path lies in the drive's folder, itself resolved (it may be a
// link to the volume).
bool lies_on_drive(const std::string& posix_path, char letter) {
  if (drive_of_posix_path(posix_path) == letter) return true;
  char* real = ::realpath(drive_root(letter).c_str(), nullptr);
  if (!real) return false;
  // The closing slash keeps a folder "/data/f" from matching a file under "/data/foo".
  const std::string folder = std::string(real) + "/";
  std::free(real);
  return posix_path.compare(0, folder.size(), folder) == 0;
}

// Walks the back-end's runs from the starting VCN and writes one extent for each run and one for
// each gap before a run, until the answer is full or the runs are used up.
BOOL retrieval_pointers(HANDLE device, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  VolumeFile file;
  if (!volume_file(device, file)) return fail(ERROR_INVALID_PARAMETER);
  if (!in || in_size < sizeof(STARTING_VCN_INPUT_BUFFER)) return fail(ERROR_INVALID_PARAMETER);
  if (!out || out_size < sizeof(RETRIEVAL_POINTERS_BUFFER)) return fail(ERROR_INSUFFICIENT_BUFFER);
  const std::int64_t start = static_cast<const STARTING_VCN_INPUT_BUFFER*>(in)->StartingVcn.QuadPart;
  if (start < 0) return fail(ERROR_INVALID_PARAMETER);
  auto* answer = static_cast<RETRIEVAL_POINTERS_BUFFER*>(out);
  const std::size_t header = offsetof(RETRIEVAL_POINTERS_BUFFER, Extents);
  // The size check above leaves room for at least one extent. A 48-byte answer, less the 16-byte
  // header, holds (48 - 16) / 16 = 2.
  const std::size_t room = (out_size - header) / sizeof answer->Extents[0];
  // One run more than the answer holds tells whether more follow.
  std::vector<ClusterRun> runs;
  const DWORD error = volume_back_end_of(file.posix_path)->file_runs(file, start, room + 1, runs);
  if (error) return fail(error);
  // No run ends after the starting VCN: it is past the last allocated cluster, or the file has
  // none.
  if (runs.empty()) return fail(ERROR_HANDLE_EOF);
  auto* extents = &answer->Extents[0];  // as many as the caller made room for
  std::size_t filled = 0;
  std::size_t used = 0;
  std::int64_t vcn = start;
  while (filled < room && used < runs.size()) {
    const ClusterRun& run = runs[used];
    // The run is not consumed here, so it takes the next slot. From VCN 1 with the next run at 10,
    // this writes NextVcn 10 and LCN -1, then comes back for the run itself.
    if (vcn < run.vcn) {
      // A hole before the run: an extent without clusters.
      extents[filled].NextVcn.QuadPart = run.vcn;
      extents[filled].Lcn.QuadPart = -1;
    } else {
      extents[filled].NextVcn.QuadPart = run.vcn + run.count;
      // Only the first run can be entered part way; later ones start exactly at vcn. For a run of
      // 3 clusters at VCN 3, LCN 30, a start of 4 gives LCN 30 + (4 - 3) = 31 and NextVcn 6.
      extents[filled].Lcn.QuadPart = run.lcn + (vcn - run.vcn);
      ++used;
    }
    vcn = extents[filled].NextVcn.QuadPart;
    ++filled;
  }
  answer->ExtentCount = static_cast<DWORD>(filled);
  answer->StartingVcn.QuadPart = start;
  // Set before the check for more data, because a partial answer is valid and the caller needs its
  // length.
  if (returned) *returned = static_cast<DWORD>(header + filled * sizeof answer->Extents[0]);
  if (used < runs.size()) return fail(ERROR_MORE_DATA);
  return TRUE;
}

BOOL volume_bitmap(VolumeHandle& volume, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  if (!in || in_size < sizeof(STARTING_LCN_INPUT_BUFFER)) return fail(ERROR_INVALID_PARAMETER);
  if (!out || out_size < sizeof(VOLUME_BITMAP_BUFFER)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::int64_t start = static_cast<const STARTING_LCN_INPUT_BUFFER*>(in)->StartingLcn.QuadPart;
  if (start < 0) return fail(ERROR_INVALID_PARAMETER);
  // Bit 0 of the first byte must stand for a cluster whose number is a multiple of 8, so 13
  // becomes 8.
  start &= ~std::int64_t{7};
  auto* answer = static_cast<VOLUME_BITMAP_BUFFER*>(out);
  const std::size_t header = offsetof(VOLUME_BITMAP_BUFFER, Buffer);
  const std::size_t room = out_size - header;
  std::int64_t clusters = 0;
  const DWORD error = volume.back_end()->bitmap(start, answer->Buffer, room, clusters);
  if (error) return fail(error);
  // Can be checked only now, since the volume's size comes from the back-end along with the bits.
  if (start >= clusters) return fail(ERROR_INVALID_PARAMETER);
  answer->StartingLcn.QuadPart = start;
  answer->BitmapSize.QuadPart = clusters - start;
  // Rounded up to whole bytes: 100 clusters from 0 need 13 bytes, and from 8 the remaining 92 need
  // 12. A 24-byte buffer has room for 8, so it gets those 8 and ERROR_MORE_DATA.
  const std::size_t wanted = static_cast<std::size_t>((clusters - start + 7) / 8);
  const std::size_t copied = wanted < room ? wanted : room;
  if (returned) *returned = static_cast<DWORD>(header + copied);
  if (copied < wanted) return fail(ERROR_MORE_DATA);
  return TRUE;
}

// The device handle names the volume, while the file to move comes as a handle inside the request.
// ClusterCount is passed on unchecked, so judging the range is left to the back-end.
BOOL move_file(VolumeHandle& volume, const void* in, DWORD in_size) {
  if (!in || in_size < sizeof(MOVE_FILE_DATA)) return fail(ERROR_INVALID_PARAMETER);
  const auto* request = static_cast<const MOVE_FILE_DATA*>(in);
  VolumeFile file;
  if (!volume_file(request->FileHandle, file)) return fail(ERROR_INVALID_HANDLE);
  if (request->StartingVcn.QuadPart < 0 || request->StartingLcn.QuadPart < 0) return fail(ERROR_INVALID_PARAMETER);
  // The file must lie on this volume.
  if (!lies_on_drive(file.posix_path, volume.letter)) return fail(ERROR_INVALID_PARAMETER);
  const DWORD error = volume.back_end()->move_clusters(file, request->StartingVcn.QuadPart,
                                                       request->StartingLcn.QuadPart, request->ClusterCount);
  if (error) return fail(error);
  return TRUE;
}

}  // namespace

// The letter is lowered first, so 'E' and 'e' name the same entry. The map shares ownership of the
// back-end until it is replaced or erased.
void install_volume_back_end(char letter, std::shared_ptr<VolumeBackEnd> back_end) {
  const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  std::lock_guard<std::mutex> lock(back_ends().mutex);
  if (back_end) {
    back_ends().installed[drive] = std::move(back_end);
  } else {
    back_ends().installed.erase(drive);
  }
}

// Tries the path as text under the drives folder first, and only then resolves each drive folder
// to find one that is a link.
char drive_of_posix_path(const std::string& posix_path) {
  // Paths of open descriptors come resolved; $VAULT_ROOT may not be.
  std::string roots[2] = {vault_root(), vault_root()};
  if (char* real = ::realpath(roots[0].c_str(), nullptr)) {
    roots[1] = real;
    std::free(real);
  }
  for (const std::string& root : roots) {
    const std::string drives = root + "/drives/";
    if (posix_path.size() <= drives.size() || posix_path.compare(0, drives.size(), drives) != 0) continue;
    // The drive's name must be a single character: "drives/c" and "drives/c/x" pass, "drives/cd/x"
    // does not.
    if (posix_path.size() > drives.size() + 1 && posix_path[drives.size() + 1] != '/') continue;
    const char letter = posix_path[drives.size()];
    if (std::isalpha(static_cast<unsigned char>(letter))) return letter;
  }
  // A drive whose folder is a link to elsewhere: the deepest resolved folder
  // that holds the path.
  char found = 0;
  std::size_t deepest = 0;
  const std::string drives = roots[1] + "/drives/";
  DIR* folder = ::opendir(drives.c_str());
  if (!folder) return 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[1] != '\0' || !std::isalpha(static_cast<unsigned char>(entry->d_name[0]))) continue;
    char* real = ::realpath((drives + entry->d_name).c_str(), nullptr);
    if (!real) continue;
    const std::string resolved = std::string(real) + "/";
    std::free(real);
    // Drive folders may be nested once resolved. With f at /data and g at /data/sub, the file
    // /data/sub/x belongs to g, whichever entry is read first.
    if (resolved.size() > deepest && posix_path.compare(0, resolved.size(), resolved) == 0) {
      found = static_cast<char>(std::tolower(static_cast<unsigned char>(entry->d_name[0])));
      deepest = resolved.size();
    }
  }
  ::closedir(folder);
  return found;
}

std::shared_ptr<VolumeBackEnd> volume_back_end_of(const std::string& posix_path) {
  const char letter = drive_of_posix_path(posix_path);
  if (letter) {
    if (std::shared_ptr<VolumeBackEnd> installed = installed_back_end(letter)) return installed;
    // Made anew on each call, unlike the one a VolumeHandle keeps, so nothing is shared between
    // calls here.
    return make_file_system_volume(drive_root(letter));
  }
  // Outside the drives: the file system the file is on.
  return make_file_system_volume(posix_path);
}

// The result tells whether the name is a volume's, not whether opening worked. On false the handle
// is left untouched and the caller can treat the name as a file.
bool open_volume_device(const char* name, DWORD creation_disposition, HANDLE& handle) {
  if (!name || std::strlen(name) != 6 || std::strncmp(name, "\\\\.\\", 4) != 0 || name[5] != ':' ||
      !std::isalpha(static_cast<unsigned char>(name[4]))) {
    return false;
  }
  handle = INVALID_HANDLE_VALUE;
  if (creation_disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
  }
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(name[4])));
  struct stat st;
  // stat follows links, so a drive whose folder is a link to a directory counts as present.
  if (::stat(drive_root(letter).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return true;
  }
  handle = insert_handle(std::make_shared<VolumeHandle>(letter));
  return true;
}

}  // namespace platform

BOOL DeviceIoControl(HANDLE device, DWORD control_code, void* in_buffer, DWORD in_size, void* out_buffer,
                     DWORD out_size, DWORD* bytes_returned, LPOVERLAPPED) {
  using namespace platform;
  // Cleared first, so a refused call reports 0 bytes; only the helpers that fill an answer set it
  // again.
  if (bytes_returned) *bytes_returned = 0;
  if (control_code == FSCTL_GET_RETRIEVAL_POINTERS) {
    if (!is_file_handle(device)) return fail(ERROR_INVALID_HANDLE);
    return retrieval_pointers(device, in_buffer, in_size, out_buffer, out_size, bytes_returned);
  }
  std::shared_ptr<HandleObject> object = find_handle(device);
  // The local shared pointer keeps the volume object alive for the whole call, even if another
  // thread closes the handle meanwhile.
  auto volume = std::dynamic_pointer_cast<VolumeHandle>(object);
  // A file handle is a valid handle of the wrong kind, hence the different error.
  if (!volume) return fail(is_file_handle(device) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
  switch (control_code) {
    case FSCTL_GET_VOLUME_BITMAP:
      return volume_bitmap(*volume, in_buffer, in_size, out_buffer, out_size, bytes_returned);
    case FSCTL_MOVE_FILE:
      return move_file(*volume, in_buffer, in_size);
    default:
      return fail(ERROR_INVALID_FUNCTION);
  }
}
