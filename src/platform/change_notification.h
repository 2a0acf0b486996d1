#pragma once
// Win32 directory change notifications over inotify. The handle watches one
// folder (never its subfolders) for the kinds of change the filter names;
// from the first such change on it is signalled and stays so, and any wait
// (WaitForSingleObject, WaitForMultipleObjects beside events and mutexes)
// sees it. FindNextChangeNotification re-arms it: a change seen after the
// handle became signalled signals it again at once, as on Windows.

#include "platform/win_types.h"

constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x008;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;

// INVALID_HANDLE_VALUE with the last error set: ERROR_FILE_NOT_FOUND for a
// missing folder (ERROR_PATH_NOT_FOUND when its parent is missing too),
// ERROR_DIRECTORY for a file, ERROR_INVALID_PARAMETER
// for an empty filter or other bits, ERROR_NOT_SUPPORTED for subfolders.
HANDLE FindFirstChangeNotificationA(const char* path_name, BOOL watch_subtree, DWORD notify_filter);
BOOL FindNextChangeNotification(HANDLE change_handle);
BOOL FindCloseChangeNotification(HANDLE change_handle);
