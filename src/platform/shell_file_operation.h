#pragma once
// SHFileOperationA without a user interface: every operation runs as with
// FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT (there is nobody to ask),
// so existing targets are replaced and read-only files deleted. Sources are
// lists of names ending in an empty one; the last component of a source may
// hold wildcards. Directories are copied, moved and deleted with their
// contents. The result is 0 or the Windows error of the first failure,
// which the operation stops at.

#include "platform/file_types.h"

constexpr UINT FO_MOVE = 0x1;
constexpr UINT FO_COPY = 0x2;
constexpr UINT FO_DELETE = 0x3;
constexpr UINT FO_RENAME = 0x4;

constexpr WORD FOF_MULTIDESTFILES = 0x0001;
constexpr WORD FOF_SILENT = 0x0004;
constexpr WORD FOF_NOCONFIRMATION = 0x0010;
constexpr WORD FOF_ALLOWUNDO = 0x0040;
constexpr WORD FOF_FILESONLY = 0x0080;
constexpr WORD FOF_NOCONFIRMMKDIR = 0x0200;
constexpr WORD FOF_NOERRORUI = 0x0400;

struct SHFILEOPSTRUCTA {
  HWND hwnd;
  UINT wFunc;
  const char* pFrom;
  const char* pTo;
  WORD fFlags;
  BOOL fAnyOperationsAborted;
  void* hNameMappings;
  const char* lpszProgressTitle;
};
typedef SHFILEOPSTRUCTA* LPSHFILEOPSTRUCTA;

int SHFileOperationA(LPSHFILEOPSTRUCTA operation);
