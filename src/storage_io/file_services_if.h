#pragma once
// VaultStorageApi::FileServicesIf: the operations every file-services
// provider carries out, one per Win32 call and with that call's results and
// last error. Providers built in and loaded from plug-ins share this layout,
// so slots are only ever added at the end.

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "platform/file_types.h"
#include "platform/shell_file_operation.h"
#include "storage_io/file_services_handle.h"

namespace VaultStorageApi {

// Given a callable that makes one retry decision, answers the decision
// (calling the callable or not): lets a caller watch or steer retries.
typedef boost::function<bool(boost::function<bool()>)> ApiObserver;

class FileServicesIf : private boost::noncopyable, public boost::enable_shared_from_this<FileServicesIf> {
 public:
  virtual ~FileServicesIf();

  virtual int getMode() = 0;
  virtual BOOL __CreateDirectoryW(const WCHAR* path, LPSECURITY_ATTRIBUTES security) = 0;
  virtual BOOL __CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security) = 0;
  virtual DWORD __GetCurrentDirectory(DWORD length, char* buffer) = 0;
  virtual BOOL __RemoveDirectory(const char* path) = 0;
  virtual BOOL __SetCurrentDirectory(const char* path) = 0;
  virtual BOOL __GetDiskFreeSpace(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                  DWORD* freeClusters, DWORD* totalClusters) = 0;
  virtual BOOL __GetDiskFreeSpaceEx(const char* directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                                    ULARGE_INTEGER* totalFree) = 0;
  virtual BOOL __CopyFile(const char* existing, const char* newName, BOOL failIfExists) = 0;
  virtual FileServicesHandle __CreateFile(const char* name, DWORD access, DWORD shareMode,
                                          LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                          FileServicesHandle templateFile) = 0;
  virtual BOOL __DeleteFile(const char* path) = 0;
  virtual BOOL __FindClose(FileServicesHandle& handle) = 0;
  virtual FileServicesHandle __FindFirstFile(const char* pattern, LPWIN32_FIND_DATAA findData) = 0;
  // A walk that reads only names and kinds asks for FindExInfoNames; a
  // provider without a cheaper listing gives the whole facts.
  virtual FileServicesHandle __FindFirstFileEx(const char* pattern, FINDEX_INFO_LEVELS, LPWIN32_FIND_DATAA findData) {
    return __FindFirstFile(pattern, findData);
  }
  virtual BOOL __FindNextFile(FileServicesHandle& handle, LPWIN32_FIND_DATAA findData) = 0;
  virtual BOOL __FlushFileBuffers(FileServicesHandle& handle) = 0;
  virtual DWORD __GetFileAttributes(const char* path) = 0;
  virtual BOOL __GetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, void* information) = 0;
  virtual DWORD __GetFileSize(FileServicesHandle& handle, DWORD* sizeHigh) = 0;
  virtual BOOL __GetFileSizeEx(FileServicesHandle& handle, LARGE_INTEGER* size) = 0;
  virtual UINT __GetTempFileName(const char* directory, const char* prefix, UINT unique, char* name) = 0;
  virtual BOOL __LockFileEx(FileServicesHandle& handle, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                            LPOVERLAPPED overlapped) = 0;
  virtual BOOL __MoveFileEx(const char* existing, const char* newName, DWORD flags) = 0;
  virtual BOOL __ReadFile(FileServicesHandle& handle, void* buffer, DWORD toRead, DWORD* read,
                          LPOVERLAPPED overlapped) = 0;
  virtual BOOL __SetEndOfFile(FileServicesHandle& handle) = 0;
  virtual BOOL __SetFileAttributes(const char* path, DWORD attributes) = 0;
  virtual DWORD __SetFilePointer(FileServicesHandle& handle, LONG distanceLow, LONG* distanceHigh,
                                 DWORD moveMethod) = 0;
  virtual BOOL __SetFilePointerEx(FileServicesHandle& handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                                  DWORD moveMethod) = 0;
  virtual BOOL __UnlockFileEx(FileServicesHandle& handle, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                              LPOVERLAPPED overlapped) = 0;
  virtual BOOL __WriteFile(FileServicesHandle& handle, const void* buffer, DWORD toWrite, DWORD* written,
                           LPOVERLAPPED overlapped) = 0;
  virtual BOOL __CloseHandle(FileServicesHandle& handle) = 0;
  virtual int __SHFileOperation(LPSHFILEOPSTRUCTA operation) = 0;
  virtual HRESULT __SHGetFolderPath(HWND window, int folder, HANDLE token, DWORD flags, char* path) = 0;
  virtual BOOL __SHGetSpecialFolderPath(HWND window, char* path, int folder, BOOL create) = 0;
  virtual int __SHCreateDirectoryEx(HWND window, const char* path, const SECURITY_ATTRIBUTES* security) = 0;
  virtual BOOL __PathFileExists(const char* path) = 0;
  virtual BOOL __PathIsDirectory(const char* path) = 0;
  virtual BOOL __PathIsDirectoryEmpty(const char* path) = 0;
  // A REST path and three credential strings; providers without REST
  // storage ignore them.
  virtual void addRestCredentials(const char* path, const char* first, const char* second, const char* third);

  void setApiObserver(const ApiObserver& observer);
  ApiObserver getApiObserver();

 private:
  ApiObserver apiObserver;
  boost::recursive_mutex observerMutex;
};

}  // namespace VaultStorageApi
