#include "formats/file_names_vector.h"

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

bool fnsblk::operator==(const fnsblk& other) const {
  return name_space == other.name_space && first_count == other.first_count &&
         second_count == other.second_count && std::memcmp(first_list, other.first_list, sizeof first_list) == 0 &&
         std::memcmp(second_list, other.second_list, sizeof second_list) == 0 && path_name == other.path_name;
}

template <typename T, typename C>
FileBasedVector<T, C>::~FileBasedVector() {
  try {
    closeFile();
  } catch (...) {
  }
}

template <typename T, typename C>
void FileBasedVector<T, C>::closeFile() {
  if (fileName_.empty()) return;
  FileServices services;
  services.__CloseHandle(file_);
  services.__DeleteFile(fileName_.c_str());
  file_ = FileServicesHandle();
  fileName_.clear();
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
  if (fileName_.empty()) {
    create_temp_file(file_);
    if (!fileName_.empty() && !seekTo(file_, 0)) {
      raise("Failed to move faile pointter to the begining of the file(2).");
    }
  }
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
  if (FileServices().__GetTempFileName(directory, "FBV", 0, name) == 0) raise("GetTempFileName failed");
  FileServicesHandle opened = FileServices().__CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
  if (static_cast<void*>(opened) == INVALID_HANDLE_VALUE || static_cast<void*>(opened) == nullptr) {
    // The vector stays in memory; the empty file is of no use.
    FileServices().__DeleteFile(name);
    return;
  }
  handle = opened;
  fileName_ = name;
}

template <typename T, typename C>
void FileBasedVector<T, C>::flushCache() {
  if (fileName_.empty() || reading_) return;
  for (const T& item : window_) {
    int attempt = 0;
    while (!write(item, file_)) {
      if (++attempt >= kAttempts) raise("Failed to cache data for very large vector.");
    }
  }
  window_.clear();
  cachedBytes_ = 0;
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
  flushCache();
  window_.clear();
  cachedBytes_ = 0;
  windowStart_ = 0;
  if (!seekTo(file_, 0)) raise("Failed to move faile pointter to the begining of the file.");
  reading_ = true;
  refreshCache();
}

template <typename T, typename C>
void FileBasedVector<T, C>::refreshCache() {
  if (fileName_.empty() && !reading_) return;
  windowStart_ += static_cast<std::uint32_t>(window_.size());
  window_.clear();
  cachedBytes_ = 0;
  while (!test_eof(file_) && (window_.size() < kWindowBlocks || cachedBytes_ <= kWindowBytes)) {
    T item;
    int attempt = 0;
    while (!read(item, file_)) {
      if (++attempt >= kAttempts) raise("Failed put into cache data for very large vector.");
    }
    cachedBytes_ += itemLength(item);
    window_.push_back(std::move(item));
  }
}

template <typename T, typename C>
void FileBasedVector<T, C>::loadValidCache(std::uint32_t index) {
  if (index < windowStart_) reset_read();
  while (index < windowStart_ || index - windowStart_ >= window_.size()) {
    if (test_eof(file_)) {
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
    reset_read();
    reading_ = true;
  }
  return readCachedValue(index);
}

template class FileBasedVector<fnsblk>;

FileNamesVector::~FileNamesVector() = default;

std::uint32_t FileNamesVector::itemLength(const fnsblk& item) const {
  return kFixedRecord + 1 + static_cast<std::uint32_t>(item.path_name.size());
}

bool FileNamesVector::write(const fnsblk& item, FileServicesHandle& handle) {
  std::int64_t start = 0;
  if (!filePosition(handle, start)) raise("Failed to get file pointer position.");
  // One write per record; the layout is the file's, field by field.
  std::vector<unsigned char> record;
  record.reserve(itemLength(item));
  append_le32(record, item.name_space);
  append_le32(record, static_cast<std::uint32_t>(item.first_count));
  for (std::uint16_t value : item.first_list) append_le16(record, value);
  append_le32(record, static_cast<std::uint32_t>(item.second_count));
  for (std::uint16_t value : item.second_list) append_le16(record, value);
  append_le32(record, static_cast<std::uint32_t>(item.path_name.size() + 1));
  record.insert(record.end(), item.path_name.begin(), item.path_name.end());
  record.push_back(0);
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
  if (n == 0 || !services.__GetFileSizeEx(handle, &size) || n > size.QuadPart - start - kFixedRecord) {
    seekTo(handle, start);
    return false;
  }
  std::string scratch(n, '\0');
  if (!services.__ReadFile(handle, &scratch[0], n, &got, nullptr) || got != n) {
    seekTo(handle, start);
    return false;
  }
  item.path_name.assign(scratch.c_str());
  return true;
}
