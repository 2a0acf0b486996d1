#pragma once
// VaultStorageApi::LocalFileServices, the provider of kind 1 and the stand-in
// for a plug-in that cannot be loaded. The eight operations that change or
// inspect names on disk run through the retry rules of their operation; a
// failure no rule retries is reported (event log and log) and returned the
// Win32 way with the failing error as the last error. The other operations
// are the one-call operations of the plain provider.

#include "storage_io/win_api_file_services.h"

namespace VaultStorageApi {

class LocalFileServices : public WinApiFileServices {
 public:
  LocalFileServices();
  ~LocalFileServices() override;

  int getMode() override;
  BOOL __RemoveDirectory(const char* path) override;
  BOOL __CopyFile(const char* existing, const char* newName, BOOL failIfExists) override;
  FileServicesHandle __CreateFile(const char* name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, FileServicesHandle templateFile) override;
  BOOL __DeleteFile(const char* path) override;
  DWORD __GetFileAttributes(const char* path) override;
  BOOL __GetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, void* information) override;
  BOOL __MoveFileEx(const char* existing, const char* newName, DWORD flags) override;
  BOOL __SetFileAttributes(const char* path, DWORD attributes) override;

 protected:
  // The single Win32 call of each retried operation, one attempt. Providers
  // derived from this one (the error-test plug-in) replace them to fail
  // chosen attempts.
  virtual BOOL osRemoveDirectory(const char* path);
  virtual BOOL osCopyFile(const char* existing, const char* newName, BOOL failIfExists);
  virtual HANDLE osCreateFile(const char* name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile);
  virtual BOOL osDeleteFile(const char* path);
  virtual DWORD osGetFileAttributes(const char* path);
  virtual BOOL osGetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, void* information);
  virtual BOOL osMoveFileEx(const char* existing, const char* newName, DWORD flags);
  virtual BOOL osSetFileAttributes(const char* path, DWORD attributes);
};

}  // namespace VaultStorageApi
