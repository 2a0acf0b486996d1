/*
 * Implements the file entry points as a thin layer that counts a call, picks a provider and hands
 * the call on. Path calls choose the provider from the process-wide mode and the form of their
 * paths. Handle calls take it from the handle, so a file stays with the provider that opened it
 * even when the mode changes later. __CreateFile and the find calls also attach the path's counter
 * group to the handle, which lets later calls on it be counted without the path. Apart from that,
 * a provider's result goes back unchanged. Two calls that have no input path to choose by go
 * directly to the operating system.
 */
#include "storage_io/file_services.h"

#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "foundation/file_name.h"
#include "platform/file_system.h"
#include "platform/win_time.h"
#include "storage_io/file_services_counters.h"
#include "storage_io/file_services_provider.h"
#include "storage_io/local_file_services.h"

namespace counters = VaultStorageApi::counters;
using VaultStorageApi::FileServicesIf;

namespace {

typedef boost::shared_ptr<FileServicesIf> Api;

// Counter numbers of the entry points.
enum Counter {
  // These numbers go unchanged to the counters, so changing one moves its counts to another
  // counter. Number 29 is not used here. Numbers 45 and 46 are fed by reads and writes alike, next
  // to the separate call and byte counters of each direction.
  kCreateFile = 11, kReadCalls = 12, kMove = 13, kLock = 14, kTempName = 15, kSizeEx = 16, kSize = 17,
  kAttributesEx = 18, kAttributes = 19, kFlush = 20, kFindNext = 21, kFindFirst = 22, kFindClose = 23,
  kDelete = 24, kFreeSpaceEx = 25, kSetCurrentDirectory = 26, kRemoveDirectory = 27, kGetCurrentDirectory = 28,
  kCreateDirectory = 30, kSetEndOfFile = 31, kSetAttributes = 32, kSetFilePointer = 33, kSetFilePointerEx = 34,
  kWriteCalls = 35, kBytesWritten = 36, kDirectoryEmpty = 37, kIsDirectory = 38, kExists = 39, kBytesRead = 40,
  kFreeSpace = 41, kCopy = 42, kUnlock = 43, kClose = 44, kReadWriteCalls = 45, kReadWriteMicroseconds = 46,
};

// The performance-counter frequency, read once while the library loads.
const std::int64_t kCounterFrequency = [] {
  LARGE_INTEGER frequency;
  // Set beforehand so that a failed query leaves zero, which the return line turns into 1;
  // measureCallMicroseconds divides by this value.
  frequency.QuadPart = 0;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart > 0 ? frequency.QuadPart : 1;
}();

// Runs the call once and returns its time, rounded down. Multiplying before dividing keeps the
// fraction of a second: 25 ticks at 10,000,000 per second give 2 microseconds. The product fits 64
// bits up to about 9.2e12 ticks, some ten days at that rate. An exception from the call passes
// through, and no time is returned.
template <class Call>
std::int64_t measureCallMicroseconds(Call call) {
  LARGE_INTEGER before, after;
  QueryPerformanceCounter(&before);
  call();
  QueryPerformanceCounter(&after);
  return (after.QuadPart - before.QuadPart) * 1000000 / kCounterFrequency;
}

// A relaxed read is enough because the number alone matters and no other data is published with
// it. It is read again for each path call, so a new mode applies from the next such call on.
int processMode() { return FileServicesModeHolder::instance().mode.load(std::memory_order_relaxed); }

// The kind for a path pair after the mode and the UNC rule: REST when either
// names cloud storage, else local.
int kindFor(int mode, bool unc, bool rest) {
  // Any mode other than 0 and -1 names a provider kind directly and overrides what the paths look
  // like.
  if (mode != 0 && mode != -1) return mode;
  // The UNC rule belongs to mode 0 alone: \\server\share goes to the UNC provider there, but to
  // the local one in mode -1. It is tested before the cloud rule.
  if (mode == 0 && unc) return VaultStorageApi::FileServicesModeUNC;
  if (rest) return VaultStorageApi::FileServicesModeCloud;
  return VaultStorageApi::FileServicesModeLocal;
}

// A null path is neither UNC nor cloud, so in the automatic modes it ends up with the local
// provider.
bool isUnc(const char* path) { return path && PathIsUNCA(path); }
// Converted to UTF-8 first because the test used here takes narrow text.
bool isUnc(const WCHAR* path) { return path && PathIsUNCA(platform::utf8_from_utf16(path).c_str()); }
bool isRest(const char* path) { return path && VFileName::isRest(path); }
bool isRest(const WCHAR* path) { return path && VFileName::isRest(path); }

template <class Char>
int kindForPath(const Char* path) {
  return kindFor(processMode(), isUnc(path), isRest(path));
}

// UNC needs both paths, cloud only one. In mode 0, a copy from \\server\a to C:\b is therefore
// local, and one from C:\a to a cloud path goes to the cloud provider. A null second path keeps
// the pair from being UNC.
template <class Char>
int kindForPaths(const Char* first, const Char* second) {
  return kindFor(processMode(), isUnc(first) && isUnc(second), isRest(first) || isRest(second));
}

// Counts a path entry point; the group it counted under, or null.
const PerformanceCounterGroupInstance* countPath(const FileServices& services, int counter, const char* path) {
  // Tested before the group lookup, so a process without counting does not build a string for each
  // call.
  if (!counters::countingOn()) return nullptr;
  // A null path is replaced because std::string cannot be built from a null pointer.
  const PerformanceCounterGroupInstance* group = services.getGroupInstance(path ? path : "");
  if (group) counters::increment(counter, counters::groupId(group));
  return group;
}

// Uses the group the handle received when it was opened. A handle opened while counting was off
// has none, and stays uncounted when counting is switched on later.
void countHandle(int counter, const FileServicesHandle& handle) {
  if (!counters::countingOn() || handle.getInstanceId() == FileServicesHandle::kNoInstance) return;
  counters::increment(counter, handle.getInstanceId());
}

bool counted(const FileServicesHandle& handle) {
  return counters::countingOn() && handle.getInstanceId() != FileServicesHandle::kNoInstance;
}

// Adds one transfer to the shared counters and to those of its direction. A write of 4096 bytes in
// 250 microseconds adds 1 to counter 45, 250 to 46, 1 to 35 and 4096 to 36. The transfer's result
// is not looked at, so a failed one counts as a call too.
void countTransfer(const FileServicesHandle& handle, int calls, int bytes, std::int64_t microseconds,
                   const DWORD* count) {
  // Tested again because counting can be switched off while the transfer runs.
  if (!counted(handle)) return;
  const unsigned id = handle.getInstanceId();
  counters::increment(kReadWriteCalls, id);
  counters::incrementByValue(kReadWriteMicroseconds, id, microseconds);
  counters::increment(calls, id);
  // The byte count may be null, as callers may pass none for overlapped transfers; the call and
  // its time are counted even then.
  if (count) counters::incrementByValue(bytes, id, static_cast<std::int64_t>(*count));
}

}  // namespace

// The mode outlives this object and applies to every other FileServices, including those made
// earlier.
FileServices::FileServices(VaultStorageApi::FileServicesMode mode) { FileServicesModeHolder::instance().setMode(mode); }

Api FileServices::getProvider(const FileServicesHandle& handle) {
  Api api = handle.api();
  // This is an exception, not FALSE with a last error, so a caller that checks results in the
  // Win32 way still has to expect it from handle calls.
  if (!api) throw std::runtime_error("Invalid FileServicesHanle");
  return api;
}

// The returned pointer shares ownership, which keeps the provider alive until the forwarded call
// has finished.
Api FileServices::getProvider(const char* path) { return FileServiceProviders::getProviderApi(kindForPath(path)); }

Api FileServices::getProvider(const char* first, const char* second) {
  return FileServiceProviders::getProviderApi(kindForPaths(first, second));
}

Api FileServices::getProvider(const WCHAR* path) { return FileServiceProviders::getProviderApi(kindForPath(path)); }

Api FileServices::getProvider(const WCHAR* first, const WCHAR* second) {
  return FileServiceProviders::getProviderApi(kindForPaths(first, second));
}

const PerformanceCounterGroupInstance* FileServices::getGroupInstance(const std::string& path) const {
  if (!counters::countingOn()) return nullptr;
  return counters::groupInstance(path);
}

void FileServices::setApiObserver(VaultStorageApi::FileServicesMode mode,
                                  const VaultStorageApi::ApiObserver& observer) {
  FileServiceProviders::setApiObserver(mode, observer);
}

// The wide form is not counted, since countPath takes narrow paths.
BOOL FileServices::__CreateDirectoryW(const WCHAR* path, LPSECURITY_ATTRIBUTES security) {
  return getProvider(path)->__CreateDirectoryW(path, security);
}

// Counting comes before the provider's call, here and in the path calls built the same way. It
// therefore counts attempts, failed ones included, and adds no work after the call that could
// disturb the last error the caller reads.
BOOL FileServices::__CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security) {
  countPath(*this, kCreateDirectory, path);
  return getProvider(path)->__CreateDirectory(path, security);
}

DWORD FileServices::__GetCurrentDirectory(DWORD length, char* buffer) {
  const DWORD result = GetCurrentDirectoryA(length, buffer);
  // When the buffer is too small, the system returns the size needed and the buffer holds no path
  // to count. For C:\Data, a length of 8 returns 7 and is counted, while a length of 7 returns 8
  // and is not.
  if (counters::countingOn() && buffer && result > 0 && result < length) countPath(*this, kGetCurrentDirectory, buffer);
  return result;
}

BOOL FileServices::__RemoveDirectory(const char* path) {
  countPath(*this, kRemoveDirectory, path);
  return getProvider(path)->__RemoveDirectory(path);
}

BOOL FileServices::__SetCurrentDirectory(const char* path) {
  countPath(*this, kSetCurrentDirectory, path);
  return getProvider(path)->__SetCurrentDirectory(path);
}

BOOL FileServices::__GetDiskFreeSpace(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                      DWORD* freeClusters, DWORD* totalClusters) {
  countPath(*this, kFreeSpace, root);
  return getProvider(root)->__GetDiskFreeSpace(root, sectorsPerCluster, bytesPerSector, freeClusters, totalClusters);
}

BOOL FileServices::__GetDiskFreeSpaceEx(const char* directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                                        ULARGE_INTEGER* totalFree) {
  countPath(*this, kFreeSpaceEx, directory);
  return getProvider(directory)->__GetDiskFreeSpaceEx(directory, freeToCaller, total, totalFree);
}

// Both paths choose the provider, but the copy is counted under the group of the source alone.
BOOL FileServices::__CopyFile(const char* existing, const char* newName, BOOL failIfExists) {
  countPath(*this, kCopy, existing);
  return getProvider(existing, newName)->__CopyFile(existing, newName, failIfExists);
}

FileServicesHandle FileServices::__CreateFile(const char* name, DWORD access, DWORD shareMode,
                                              LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                              FileServicesHandle templateFile) {
  // Fetched before counting, so an open whose provider cannot be had raises its error without
  // being counted.
  Api api = getProvider(name);
  const PerformanceCounterGroupInstance* group = countPath(*this, kCreateFile, name);
  FileServicesHandle made = api->__CreateFile(name, access, shareMode, security, disposition, flags, templateFile);
  // From here on the handle carries the group, and its reads, writes and close are counted under
  // the path it was opened by. This happens without checking whether the open succeeded.
  if (group) made.setPerformanceCounterGroupInstance(group);
  return made;
}

BOOL FileServices::__DeleteFile(const char* path) {
  countPath(*this, kDelete, path);
  return getProvider(path)->__DeleteFile(path);
}

// Forwards to the extended form so that a search is counted and given its group in one place.
FileServicesHandle FileServices::__FindFirstFile(const char* pattern, LPWIN32_FIND_DATAA findData) {
  return __FindFirstFileEx(pattern, FindExInfoStandard, findData);
}

FileServicesHandle FileServices::__FindFirstFileEx(const char* pattern, FINDEX_INFO_LEVELS level,
                                                   LPWIN32_FIND_DATAA findData) {
  Api api = getProvider(pattern);
  const PerformanceCounterGroupInstance* group = countPath(*this, kFindFirst, pattern);
  // The standard level goes to the provider's plain call, whichever of the two entry points the
  // caller used; other levels need the extended one.
  FileServicesHandle found = level == FindExInfoStandard ? api->__FindFirstFile(pattern, findData)
                                                         : api->__FindFirstFileEx(pattern, level, findData);
  if (group) found.setPerformanceCounterGroupInstance(group);
  return found;
}

BOOL FileServices::__FindNextFile(FileServicesHandle& handle, LPWIN32_FIND_DATAA findData) {
  countHandle(kFindNext, handle);
  return getProvider(handle)->__FindNextFile(handle, findData);
}

// Nothing is reset here after the close, in contrast to __CloseHandle: the handle stays as the
// provider leaves it.
BOOL FileServices::__FindClose(FileServicesHandle& handle) {
  countHandle(kFindClose, handle);
  return getProvider(handle)->__FindClose(handle);
}

BOOL FileServices::__FlushFileBuffers(FileServicesHandle& handle) {
  countHandle(kFlush, handle);
  return getProvider(handle)->__FlushFileBuffers(handle);
}

DWORD FileServices::__GetFileAttributes(const char* path) {
  countPath(*this, kAttributes, path);
  return getProvider(path)->__GetFileAttributes(path);
}

BOOL FileServices::__GetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, void* information) {
  countPath(*this, kAttributesEx, path);
  return getProvider(path)->__GetFileAttributesEx(path, level, information);
}

DWORD FileServices::__GetFileSize(FileServicesHandle& handle, DWORD* sizeHigh) {
  countHandle(kSize, handle);
  return getProvider(handle)->__GetFileSize(handle, sizeHigh);
}

BOOL FileServices::__GetFileSizeEx(FileServicesHandle& handle, LARGE_INTEGER* size) {
  countHandle(kSizeEx, handle);
  return getProvider(handle)->__GetFileSizeEx(handle, size);
}

// The directory decides both provider and counter group, because the file's name is known only
// after the call.
UINT FileServices::__GetTempFileName(const char* directory, const char* prefix, UINT unique, char* name) {
  countPath(*this, kTempName, directory);
  return getProvider(directory)->__GetTempFileName(directory, prefix, unique, name);
}

BOOL FileServices::__LockFileEx(FileServicesHandle& handle, DWORD flags, DWORD reserved, DWORD bytesLow,
                                DWORD bytesHigh, LPOVERLAPPED overlapped) {
  countHandle(kLock, handle);
  return getProvider(handle)->__LockFileEx(handle, flags, reserved, bytesLow, bytesHigh, overlapped);
}

// As with a copy, both names choose the provider and the existing one gives the counter group.
BOOL FileServices::__MoveFileEx(const char* existing, const char* newName, DWORD flags) {
  countPath(*this, kMove, existing);
  return getProvider(existing, newName)->__MoveFileEx(existing, newName, flags);
}

BOOL FileServices::__ReadFile(FileServicesHandle& handle, void* buffer, DWORD toRead, DWORD* read,
                              LPOVERLAPPED overlapped) {
  BOOL result = FALSE;
  if (!counted(handle)) return getProvider(handle)->__ReadFile(handle, buffer, toRead, read, overlapped);
  // The lambda stores the result outside itself because the helper returns the time. The provider
  // is fetched inside it, so that small cost is part of the measured time.
  const std::int64_t microseconds = measureCallMicroseconds(
      [&] { result = getProvider(handle)->__ReadFile(handle, buffer, toRead, read, overlapped); });
  countTransfer(handle, kReadCalls, kBytesRead, microseconds, read);
  return result;
}

BOOL FileServices::__SetEndOfFile(FileServicesHandle& handle) {
  countHandle(kSetEndOfFile, handle);
  return getProvider(handle)->__SetEndOfFile(handle);
}

BOOL FileServices::__SetFileAttributes(const char* path, DWORD attributes) {
  countPath(*this, kSetAttributes, path);
  return getProvider(path)->__SetFileAttributes(path, attributes);
}

DWORD FileServices::__SetFilePointer(FileServicesHandle& handle, LONG distanceLow, LONG* distanceHigh,
                                     DWORD moveMethod) {
  countHandle(kSetFilePointer, handle);
  return getProvider(handle)->__SetFilePointer(handle, distanceLow, distanceHigh, moveMethod);
}

BOOL FileServices::__SetFilePointerEx(FileServicesHandle& handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                                      DWORD moveMethod) {
  countHandle(kSetFilePointerEx, handle);
  return getProvider(handle)->__SetFilePointerEx(handle, distance, newPosition, moveMethod);
}

BOOL FileServices::__UnlockFileEx(FileServicesHandle& handle, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                                  LPOVERLAPPED overlapped) {
  countHandle(kUnlock, handle);
  return getProvider(handle)->__UnlockFileEx(handle, reserved, bytesLow, bytesHigh, overlapped);
}

BOOL FileServices::__WriteFile(FileServicesHandle& handle, const void* buffer, DWORD toWrite, DWORD* written,
                               LPOVERLAPPED overlapped) {
  BOOL result = FALSE;
  // The clock only for a handle whose transfers are counted.
  if (!counted(handle)) return getProvider(handle)->__WriteFile(handle, buffer, toWrite, written, overlapped);
  const std::int64_t microseconds = measureCallMicroseconds(
      [&] { result = getProvider(handle)->__WriteFile(handle, buffer, toWrite, written, overlapped); });
  // Runs after the write because the byte count is known only then.
  countTransfer(handle, kWriteCalls, kBytesWritten, microseconds, written);
  return result;
}

namespace {

// Whether the handle's provider is one of the two whose writes are
// WriteFile itself: a derived one may fail writes on purpose.
bool plainProvider(const FileServicesHandle& handle) {
  const VaultStorageApi::FileServicesIf* api = handle.api().get();
  // Compares the exact class, since a dynamic_cast would also accept a derived provider with its
  // own __WriteFile. The null test must come first, as typeid on a null pointer's target throws. A
  // new provider class gets no appender until it is named here.
  return api && (typeid(*api) == typeid(VaultStorageApi::WinApiFileServices) ||
                 typeid(*api) == typeid(VaultStorageApi::LocalFileServices));
}

}  // namespace

// An empty appender tells the caller to stay with __WriteFile. A filled one is made from the raw
// OS handle, so its writes pass neither the provider nor countTransfer.
platform::FileAppender FileServices::appenderFor(const FileServicesHandle& handle) {
  if (!plainProvider(handle)) return platform::FileAppender();
  return platform::FileAppender::of(static_cast<HANDLE>(handle));
}

// For other providers this does nothing and says nothing, so a caller cannot tell from it whether
// write-back has begun.
void FileServices::startWriteBack(const FileServicesHandle& handle) {
  if (plainProvider(handle)) platform::file_start_write_back(static_cast<HANDLE>(handle));
}

// The answer can change while the file is open, because counting can be switched at run time; a
// caller that writes through an appender has to ask again.
bool FileServices::countsTransfers(const FileServicesHandle& handle) { return counted(handle); }

BOOL FileServices::__CloseHandle(FileServicesHandle& handle) {
  // Counted first because the assignment below takes the counter group off the handle.
  countHandle(kClose, handle);
  const BOOL result = getProvider(handle)->__CloseHandle(handle);
  // Clears the closed OS handle, whose value the system may give to another file. When the
  // provider lookup throws, this line is not reached and the handle stays as it was.
  handle = static_cast<HANDLE>(nullptr);
  return result;
}

int FileServices::__SHFileOperation(LPSHFILEOPSTRUCTA operation) {
  // Both fields are lists of names, each ended by a null character. Read as plain strings they
  // show their first name, so that name alone chooses the provider for the whole operation.
  const char* from = operation ? operation->pFrom : nullptr;
  const char* to = operation ? operation->pTo : nullptr;
  return getProvider(from, to)->__SHFileOperation(operation);
}

// The path is output only and offers nothing to choose a provider by, so the system is asked
// directly in every mode.
HRESULT FileServices::__SHGetFolderPath(HWND window, int folder, HANDLE token, DWORD flags, char* path) {
  return SHGetFolderPathA(window, folder, token, flags, path);
}

BOOL FileServices::__SHGetSpecialFolderPath(HWND window, char* path, int folder, BOOL create) {
  // The provider is chosen by what the buffer holds on entry, read no
  // further than a path can be long.
  std::string current;
  if (path) current.assign(path, strnlen(path, MAX_PATH));
  // The copy ends in a null character even when the caller's buffer does not. A null buffer stays
  // null and leads to the local provider in the automatic modes.
  return getProvider(path ? current.c_str() : nullptr)->__SHGetSpecialFolderPath(window, path, folder, create);
}

int FileServices::__SHCreateDirectoryEx(HWND window, const char* path, const SECURITY_ATTRIBUTES* security) {
  return getProvider(path)->__SHCreateDirectoryEx(window, path, security);
}

BOOL FileServices::__PathFileExists(const char* path) {
  countPath(*this, kExists, path);
  return getProvider(path)->__PathFileExists(path);
}

BOOL FileServices::__PathIsDirectory(const char* path) {
  countPath(*this, kIsDirectory, path);
  return getProvider(path)->__PathIsDirectory(path);
}

BOOL FileServices::__PathIsDirectoryEmpty(const char* path) {
  countPath(*this, kDirectoryEmpty, path);
  return getProvider(path)->__PathIsDirectoryEmpty(path);
}

// The path chooses who receives the credentials. In the automatic modes it has to be a cloud path
// to reach the cloud provider; in a fixed mode they go to that mode's provider whatever the path.
void FileServices::addRestCredentials(const char* path, const char* first, const char* second, const char* third) {
  getProvider(path)->addRestCredentials(path, first, second, third);
}
