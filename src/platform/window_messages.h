#pragma once
// Windows' window messages as the system uses them: a window is only the
// address of a message queue. Messages are posted from any thread and read
// by the queue's owner with a time-out; the queue also has a descriptor that
// poll() sees readable while messages wait, so an event loop can watch it.
//
// WSAAsyncSelect ties a socket to a window: a watcher thread posts the
// message once when the socket becomes readable (wParam the socket, lParam
// the event FD_READ). Asking again with no message or no events cancels the
// watcher and joins it, so no message is posted after that call returns.

#include <cstdint>

#include "platform/file_types.h"
#include "platform/winsock.h"

typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

namespace platform {

// A new, empty queue. The creator owns it and destroys it with
// destroy_message_window once no thread posts to it any more.
HWND create_message_window();
void destroy_message_window(HWND window);
// Readable while messages wait; owned by the queue.
int message_window_descriptor(HWND window);
// Takes the oldest message, waiting up to `timeoutMs` (INFINITE: no limit).
// FALSE on time-out.
BOOL wait_message(HWND window, MSG* message, DWORD timeoutMs);

}  // namespace platform

// FALSE with ERROR_INVALID_HANDLE for a null window.
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// `events` may only hold FD_READ. 0, or SOCKET_ERROR with the last error
// set (WSAENOTSOCK for a socket that is not open, WSAEINVAL otherwise).
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);
