#pragma once
// FileServices: the one road by which the system touches files. Its entry
// points have the shape, results and last-error convention of the Win32
// calls they stand for, with FileServicesHandle in place of a raw handle.
// Each call goes to the provider that serves its path or handle: by the
// process mode, or in the automatic modes UNC paths to the UNC provider,
// "cloud:" paths to the cloud provider and everything else to the local
// one. The object holds no state; make one wherever it is needed.

#include <string>

#include <boost/shared_ptr.hpp>

#include "platform/file_api.h"
#include "platform/file_types.h"
#include "platform/shell_file_operation.h"
#include "storage_io/file_services_handle.h"
#include "storage_io/file_services_if.h"
#include "storage_io/file_services_mode_holder.h"

class FileServices {
 public:
  FileServices() = default;
  // Sets the process-wide mode; meant for start-up, before other threads use files.
  explicit FileServices(VaultStorageApi::FileServicesMode mode);

  BOOL __CreateDirectoryW(const WCHAR* path, LPSECURITY_ATTRIBUTES security);
  BOOL __CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security);
  DWORD __GetCurrentDirectory(DWORD length, char* buffer);
  BOOL __RemoveDirectory(const char* path);
  BOOL __SetCurrentDirectory(const char* path);
  BOOL __GetDiskFreeSpace(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                          DWORD* totalClusters);
  BOOL __GetDiskFreeSpaceEx(const char* directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                            ULARGE_INTEGER* totalFree);
  BOOL __CopyFile(const char* existing, const char* newName, BOOL failIfExists);
  FileServicesHandle __CreateFile(const char* name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, FileServicesHandle templateFile);
  BOOL __DeleteFile(const char* path);
  FileServicesHandle __FindFirstFile(const char* pattern, LPWIN32_FIND_DATAA findData);
  FileServicesHandle __FindFirstFileEx(const char* pattern, FINDEX_INFO_LEVELS level, LPWIN32_FIND_DATAA findData);
  BOOL __FindNextFile(FileServicesHandle& handle, LPWIN32_FIND_DATAA findData);
  BOOL __FindClose(FileServicesHandle& handle);
  BOOL __FlushFileBuffers(FileServicesHandle& handle);
  DWORD __GetFileAttributes(const char* path);
  BOOL __GetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, void* information);
  DWORD __GetFileSize(FileServicesHandle& handle, DWORD* sizeHigh);
  BOOL __GetFileSizeEx(FileServicesHandle& handle, LARGE_INTEGER* size);
  UINT __GetTempFileName(const char* directory, const char* prefix, UINT unique, char* name);
  BOOL __LockFileEx(FileServicesHandle& handle, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                    LPOVERLAPPED overlapped);
  BOOL __MoveFileEx(const char* existing, const char* newName, DWORD flags);
  BOOL __ReadFile(FileServicesHandle& handle, void* buffer, DWORD toRead, DWORD* read, LPOVERLAPPED overlapped);
  BOOL __SetEndOfFile(FileServicesHandle& handle);
  BOOL __SetFileAttributes(const char* path, DWORD attributes);
  DWORD __SetFilePointer(FileServicesHandle& handle, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod);
  BOOL __SetFilePointerEx(FileServicesHandle& handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                          DWORD moveMethod);
  BOOL __UnlockFileEx(FileServicesHandle& handle, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                      LPOVERLAPPED overlapped);
  BOOL __WriteFile(FileServicesHandle& handle, const void* buffer, DWORD toWrite, DWORD* written,
                   LPOVERLAPPED overlapped);
  // For a handle the platform's own files serve and appends only to: an
  // appender that writes as __WriteFile would, for a caller that writes
  // often; empty otherwise. Counted transfers must still go through
  // __WriteFile (see countsTransfers).
  static platform::FileAppender appenderFor(const FileServicesHandle& handle);
  // Starts the write-back of the file's changed bytes (see
  // platform::file_start_write_back), for the same two providers.
  static void startWriteBack(const FileServicesHandle& handle);
  // Whether the handle's transfers are counted at this moment.
  static bool countsTransfers(const FileServicesHandle& handle);
  // Closes through the handle's provider; afterwards the handle holds a
  // null OS handle and no counter group, whatever the result.
  BOOL __CloseHandle(FileServicesHandle& handle);
  int __SHFileOperation(LPSHFILEOPSTRUCTA operation);
  HRESULT __SHGetFolderPath(HWND window, int folder, HANDLE token, DWORD flags, char* path);
  BOOL __SHGetSpecialFolderPath(HWND window, char* path, int folder, BOOL create);
  int __SHCreateDirectoryEx(HWND window, const char* path, const SECURITY_ATTRIBUTES* security);
  BOOL __PathFileExists(const char* path);
  BOOL __PathIsDirectory(const char* path);
  BOOL __PathIsDirectoryEmpty(const char* path);
  void addRestCredentials(const char* path, const char* first, const char* second, const char* third);

  // Gives `observer` to the provider of kind `mode`, or to all for mode 0.
  void setApiObserver(VaultStorageApi::FileServicesMode mode, const VaultStorageApi::ApiObserver& observer);

  // The counter group of `path`; null while counting is off.
  const PerformanceCounterGroupInstance* getGroupInstance(const std::string& path) const;

 protected:
  // Raises "Invalid FileServicesHanle" for a handle without provider.
  boost::shared_ptr<VaultStorageApi::FileServicesIf> getProvider(const FileServicesHandle& handle);
  boost::shared_ptr<VaultStorageApi::FileServicesIf> getProvider(const char* path);
  boost::shared_ptr<VaultStorageApi::FileServicesIf> getProvider(const char* first, const char* second);
  boost::shared_ptr<VaultStorageApi::FileServicesIf> getProvider(const WCHAR* path);
  boost::shared_ptr<VaultStorageApi::FileServicesIf> getProvider(const WCHAR* first, const WCHAR* second);
};
