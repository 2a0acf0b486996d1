/*
 * Keeps a growing list of records in a memory window and moves the window to a temporary file when
 * it is full. Appending and reading are two phases: appends fill window_ and flush it whole to the
 * end of the file; the first index flushes the rest, rewinds and loads windows back in file order.
 * An empty fileName_ marks a vector that is still wholly in memory. fileSize_, fileRead_ and io_
 * must stay in step with the file pointer, because transfers start wherever it stands.
 * FileNamesVector supplies the record layout through encode and decode.
 */
#include "formats/file_names_vector.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/coding.h"

using namespace coding;
#include "foundation/error.h"
#include "platform/file_system.h"
#include "storage_io/file_services.h"

namespace {

// At most this many blocks stay in memory; the byte bound only matters for
// items smaller than 17 bytes, which file names never are.
constexpr std::uint32_t kWindowBlocks = 1000;
constexpr std::uint32_t kWindowBytes = 16384;
constexpr int kAttempts = 3;
// Fixed part of a name record: name space, two counted lists, name length.
constexpr std::uint32_t kFixedRecord = 80;
// The file is read in pieces of at least this size.
constexpr std::size_t kReadPiece = 64 * 1024;

[[noreturn]] void raise(const std::string& text) { throw std::runtime_error(text); }

bool filePosition(FileServicesHandle& handle, std::int64_t& position) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER now{};
  if (!FileServices().__SetFilePointerEx(handle, zero, &now, FILE_CURRENT)) return false;
  position = now.QuadPart;
  return true;
}

bool seekTo(FileServicesHandle& handle, std::int64_t position) {
  LARGE_INTEGER to{};
  to.QuadPart = position;
  return FileServices().__SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

// All 16 slots of both lists are compared, not just those the counts cover, so two entries can
// differ in an uncounted slot alone.
bool fnsblk::operator==(const fnsblk& other) const {
  return name_space == other.name_space && first_count == other.first_count &&
         second_count == other.second_count && std::memcmp(first_list, other.first_list, sizeof first_list) == 0 &&
         std::memcmp(second_list, other.second_list, sizeof second_list) == 0 && path_name == other.path_name;
}

template <typename T, typename C>
FileBasedVector<T, C>::~FileBasedVector() {
  // A destructor is noexcept by default, so an exception leaving it would end the program.
  try {
    closeFile();
  } catch (...) {
  }
}

template <typename T, typename C>
void FileBasedVector<T, C>::closeFile() {
  if (fileName_.empty()) return;
  FileServices services;
  // The handle is closed first because Windows does not delete a file that is held open without
  // delete sharing, and this one is opened with share mode 0.
  services.__CloseHandle(file_);
  services.__DeleteFile(fileName_.c_str());
  file_ = FileServicesHandle();
  fileName_.clear();
  io_.clear();
  ioUsed_ = 0;
  fileSize_ = fileRead_ = 0;
}

template <typename T, typename C>
void FileBasedVector<T, C>::clear() {
  closeFile();
  window_.clear();
  cachedBytes_ = 0;
  windowStart_ = 0;
  totalCount_ = 0;
  reading_ = false;
}

template <typename T, typename C>
std::uint32_t FileBasedVector<T, C>::length() const {
  return fileName_.empty() ? static_cast<std::uint32_t>(window_.size()) : static_cast<std::uint32_t>(totalCount_);
}

// Both limits must be reached before an item spills. With 1000 items of 16 bytes held, one more
// makes 16016 bytes and stays in memory; at 17 bytes it makes 17017 and spills. A name record
// takes at least 81 bytes, so for names the count decides.
template <typename T, typename C>
bool FileBasedVector<T, C>::needCacheAccess(const T& item) const {
  return window_.size() >= kWindowBlocks && itemLength(item) + cachedBytes_ >= kWindowBytes;
}

template <typename T, typename C>
bool FileBasedVector<T, C>::usingReadCache() const {
  return !fileName_.empty() || reading_;
}

template <typename T, typename C>
void FileBasedVector<T, C>::push_back(const T& item) {
  // Once reading has begun, the window can be any part of the file, so an item added to it would
  // land out of order.
  if (reading_) clear();
  if (needCacheAccess(item)) {
    push_back_file(item);
    return;
  }
  window_.push_back(item);
  cachedBytes_ += itemLength(item);
  ++totalCount_;
}

template <typename T, typename C>
void FileBasedVector<T, C>::push_back_file(const T& item) {
  // The file is created at the first spill. If it cannot be opened, fileName_ stays empty, the
  // item still joins the window and the next append tries again.
  if (fileName_.empty()) {
    create_temp_file(file_);
    if (!fileName_.empty() && !seekTo(file_, 0)) {
      raise("Failed to move faile pointter to the begining of the file(2).");
    }
  }
  // The full window goes out before the new item comes in, which keeps the file in append order:
  // the 1001st name sends items 0 to 999 to the file and is then alone in the window.
  if (!fileName_.empty()) flushCache();
  window_.push_back(item);
  cachedBytes_ += itemLength(item);
  ++totalCount_;
}

template <typename T, typename C>
void FileBasedVector<T, C>::create_temp_file(FileServicesHandle& handle) {
  char directory[512];
  DWORD got = GetTempPathA(sizeof directory, directory);
  if (got == 0 || got > sizeof directory) raise("GetTempPath failed");
  char name[MAX_PATH + 16];
  // With 0 as the unique number this call also creates the file, so the open below meets an
  // existing one and a failed open has a file to delete.
  if (FileServices().__GetTempFileName(directory, "FBV", 0, name) == 0) raise("GetTempFileName failed");
  FileServicesHandle opened = FileServices().__CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
  if (static_cast<void*>(opened) == INVALID_HANDLE_VALUE || static_cast<void*>(opened) == nullptr) {
    // The vector stays in memory; the empty file is of no use.
    FileServices().__DeleteFile(name);
    return;
  }
  handle = opened;
  // Set last, because a non-empty name tells the other methods that there is an open file to use.
  fileName_ = name;
}

template <typename T, typename C>
void FileBasedVector<T, C>::flushCache() {
  if (fileName_.empty() || reading_) return;
  io_.clear();
  for (const T& item : window_) {
    if (!encode(item, io_)) raise("Failed to cache data for very large vector.");
  }
  // The window in one transfer; a failed one starts again where it began.
  for (int attempt = 0;;) {
    std::size_t done = 0;
    while (done < io_.size()) {
      DWORD written = 0;
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(io_.size() - done, 1u << 30));
      if (!FileServices().__WriteFile(file_, io_.data() + done, piece, &written, nullptr) || written == 0) break;
      done += written;
    }
    if (done == io_.size()) break;
    if (++attempt >= kAttempts) raise("Failed to cache data for very large vector.");
    // fileSize_ grows only after a complete transfer, so here it is still the offset at which this
    // window began.
    seekTo(file_, static_cast<std::int64_t>(fileSize_));
  }
  fileSize_ += io_.size();
  io_.clear();
  window_.clear();
  cachedBytes_ = 0;
}

template <typename T, typename C>
bool FileBasedVector<T, C>::readAll() const {
  // Both tests are needed: the last bytes may have been read from the file and still wait
  // undecoded in io_.
  return fileName_.empty() || (ioUsed_ == io_.size() && fileRead_ >= fileSize_);
}

template <typename T, typename C>
bool FileBasedVector<T, C>::readMore(std::size_t least) {
  // Only the decoded front is dropped, so a record cut off by the end of one piece is completed by
  // the next.
  io_.erase(io_.begin(), io_.begin() + static_cast<std::ptrdiff_t>(ioUsed_));
  ioUsed_ = 0;
  const std::uint64_t left = fileSize_ - fileRead_;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(least, kReadPiece), left));
  if (want == 0) return false;
  const std::size_t kept = io_.size();
  io_.resize(kept + want);
  std::size_t got = 0;
  while (got < want) {
    DWORD read = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(want - got, 1u << 30));
    if (!FileServices().__ReadFile(file_, io_.data() + kept + got, piece, &read, nullptr) || read == 0) {
      io_.resize(kept + got);
      fileRead_ += got;
      return false;
    }
    got += read;
  }
  fileRead_ += got;
  return true;
}

template <typename T, typename C>
bool FileBasedVector<T, C>::test_eof(FileServicesHandle& handle) {
  if (fileName_.empty()) return true;
  std::int64_t position = 0;
  if (!filePosition(handle, position)) raise("Failed to test end of the file.");
  LARGE_INTEGER size{};
  if (!FileServices().__GetFileSizeEx(handle, &size)) raise("Failed to retrieve file size.");
  return position == size.QuadPart;
}

template <typename T, typename C>
void FileBasedVector<T, C>::reset_read() {
  if (fileName_.empty()) return;
  // Writes out the last window, which appending leaves in memory. On a later rewind reading_ is
  // set and nothing is written, since the window then only repeats records of the file. The window
  // must be empty before refreshCache, which adds its size to windowStart_.
  flushCache();
  window_.clear();
  cachedBytes_ = 0;
  windowStart_ = 0;
  if (!seekTo(file_, 0)) raise("Failed to move faile pointter to the begining of the file.");
  io_.clear();
  ioUsed_ = 0;
  fileRead_ = 0;
  refreshCache();
}

template <typename T, typename C>
void FileBasedVector<T, C>::refreshCache() {
  if (fileName_.empty() && !reading_) return;
  windowStart_ += static_cast<std::uint32_t>(window_.size());
  window_.clear();
  cachedBytes_ = 0;
  // Loads until the window has 1000 items and more than 16384 bytes, or the file ends. 2500 names
  // thus come back as windows 0 to 999, 1000 to 1999 and 2000 to 2499.
  while (!readAll() && (window_.size() < kWindowBlocks || cachedBytes_ <= kWindowBytes)) {
    T item;
    for (;;) {
      const std::size_t held = io_.size() - ioUsed_;
      // Bytes held in io_ but not decoded count as left, because decode measures from the start of
      // the record and not from the file pointer.
      const std::uint64_t fileLeft = fileSize_ - fileRead_ + held;
      const std::size_t used = decode(io_.data() + ioUsed_, held, fileLeft, item);
      if (used != 0) {
        ioUsed_ += used;
        break;
      }
      // A record longer than the bytes held: at least twice as many.
      if (!readMore(2 * held)) raise("Failed put into cache data for very large vector.");
    }
    cachedBytes_ += itemLength(item);
    window_.push_back(std::move(item));
  }
}

template <typename T, typename C>
void FileBasedVector<T, C>::loadValidCache(std::uint32_t index) {
  // Windows load only forwards. With items 1000 to 1999 loaded, index 2100 takes the next window,
  // while index 10 starts again from the beginning of the file.
  if (index < windowStart_) reset_read();
  while (index < windowStart_ || index - windowStart_ >= window_.size()) {
    // Without a file readAll is true at once, so a bad index into an in-memory vector raises here
    // too.
    if (readAll()) {
      raise(VaultUtilities::formatMessage("Cannot find cache block that contains %u name record.", index));
    }
    refreshCache();
  }
}

template <typename T, typename C>
const T& FileBasedVector<T, C>::readCachedValue(std::uint32_t index) {
  if (index < windowStart_ || index - windowStart_ >= window_.size()) loadValidCache(index);
  if (index - windowStart_ < window_.size()) return window_[index - windowStart_];
  raise("Attempt to read after the last element in huge array.");
}

template <typename T, typename C>
const T& FileBasedVector<T, C>::operator[](std::uint32_t index) {
  if (!reading_) {
    // This must run while reading_ is still false: flushCache writes nothing once it is set, and
    // the items still in the window would be lost when it is cleared.
    reset_read();
    reading_ = true;
  }
  return readCachedValue(index);
}

// The template's bodies are in this source file, so an element type used from elsewhere has to be
// instantiated here.
template class FileBasedVector<fnsblk>;

FileNamesVector::~FileNamesVector() = default;

std::uint32_t FileNamesVector::itemLength(const fnsblk& item) const {
  return kFixedRecord + 1 + static_cast<std::uint32_t>(item.path_name.size());
}

bool FileNamesVector::encode(const fnsblk& item, std::vector<unsigned char>& out) const {
  // The layout is the file's, field by field.
  const std::size_t at = out.size();
  // Growing the buffer can move it, so p is taken only afterwards. A 12-character name makes a
  // record of 80 + 12 + 1 = 93 bytes, with 13 stored at offset 76.
  out.resize(at + itemLength(item));
  unsigned char* p = out.data() + at;
  put_le32(p, item.name_space);
  put_le32(p + 4, static_cast<std::uint32_t>(item.first_count));
  for (int i = 0; i < 16; ++i) put_le16(p + 8 + 2 * i, item.first_list[i]);
  put_le32(p + 40, static_cast<std::uint32_t>(item.second_count));
  for (int i = 0; i < 16; ++i) put_le16(p + 44 + 2 * i, item.second_list[i]);
  put_le32(p + 76, static_cast<std::uint32_t>(item.path_name.size() + 1));
  std::memcpy(p + kFixedRecord, item.path_name.data(), item.path_name.size());
  p[kFixedRecord + item.path_name.size()] = 0;
  return true;
}

std::size_t FileNamesVector::decode(const unsigned char* data, std::size_t n, std::uint64_t fileLeft,
                                    fnsblk& item) const {
  // fileLeft is never less than n, so this test also keeps the subtraction from fileLeft below
  // from wrapping round.
  if (n < kFixedRecord) return 0;
  const std::uint32_t length = get_le32(data + 76);
  // Only this vector writes the file; a length beyond it means a broken file.
  if (length == 0 || length > fileLeft - kFixedRecord) raise("Failed put into cache data for very large vector.");
  // Comes after the check against the file, so a broken length raises instead of making the caller
  // read on for a record that cannot be completed.
  if (n - kFixedRecord < length) return 0;
  item.name_space = get_le32(data);
  item.first_count = static_cast<std::int32_t>(get_le32(data + 4));
  for (int i = 0; i < 16; ++i) item.first_list[i] = get_le16(data + 8 + 2 * i);
  item.second_count = static_cast<std::int32_t>(get_le32(data + 40));
  for (int i = 0; i < 16; ++i) item.second_list[i] = get_le16(data + 44 + 2 * i);
  const auto* name = reinterpret_cast<const char*>(data + kFixedRecord);
  item.path_name.assign(name, strnlen(name, length));
  return kFixedRecord + length;
}

bool FileNamesVector::write(const fnsblk& item, FileServicesHandle& handle) {
  std::int64_t start = 0;
  if (!filePosition(handle, start)) raise("Failed to get file pointer position.");
  // One write per record.
  std::vector<unsigned char> record;
  encode(item, record);
  DWORD written = 0;
  if (FileServices().__WriteFile(handle, record.data(), static_cast<DWORD>(record.size()), &written, nullptr) &&
      written == record.size()) {
    return true;
  }
  seekTo(handle, start);
  return false;
}

bool FileNamesVector::read(fnsblk& item, FileServicesHandle& handle) {
  std::int64_t start = 0;
  if (!filePosition(handle, start)) raise("Failed to get file pointer position.");
  unsigned char fixed[kFixedRecord];
  DWORD got = 0;
  FileServices services;
  if (!services.__ReadFile(handle, fixed, sizeof fixed, &got, nullptr) || got != sizeof fixed) {
    seekTo(handle, start);
    return false;
  }
  item.name_space = get_le32(fixed);
  item.first_count = static_cast<std::int32_t>(get_le32(fixed + 4));
  for (int i = 0; i < 16; ++i) item.first_list[i] = get_le16(fixed + 8 + 2 * i);
  item.second_count = static_cast<std::int32_t>(get_le32(fixed + 40));
  for (int i = 0; i < 16; ++i) item.second_list[i] = get_le16(fixed + 44 + 2 * i);
  std::uint32_t n = get_le32(fixed + 76);
  // Only this vector writes the file; a length beyond it means a broken file.
  LARGE_INTEGER size{};
  // Checked before the string is allocated, so a broken length cannot demand a huge buffer. The
  // fixed part was just read from start, so the difference is not negative.
  if (n == 0 || !services.__GetFileSizeEx(handle, &size) || n > size.QuadPart - start - kFixedRecord) {
    seekTo(handle, start);
    return false;
  }
  std::string scratch(n, '\0');
  if (!services.__ReadFile(handle, &scratch[0], n, &got, nullptr) || got != n) {
    seekTo(handle, start);
    return false;
  }
  // c_str() ends at the first zero byte, which drops the stored terminator from the name.
  item.path_name.assign(scratch.c_str());
  return true;
}
