#pragma once
// Connections to network shares in the Windows shape (WNetAddConnection2A
// and friends), over libsmbclient and a machine-wide table of connections.
//
// A connection is checked with the share's SMB server: first the server's
// root with the credentials (access refused: ERROR_LOGON_FAILURE; refused,
// unreachable or unknown host: ERROR_BAD_NETPATH), then the share (missing:
// ERROR_BAD_NET_NAME; refused: ERROR_ACCESS_DENIED; anything else:
// ERROR_UNEXP_NET_ERR). libsmbclient reports a wrong password and a refused
// share alike; this order tells them apart. The server is reached at the
// address VAULT_SMB_SERVERS gives for its name ("srv=127.0.0.1:4450,..."),
// else at the name itself on port 445.
//
// File I/O does not go through SMB: it stays on the UNC mapping directory
// $VAULT_ROOT/unc/<server>/<share> (platform/path_map.h), where the
// administrator mounts the share; a share whose directory is missing is
// refused with ERROR_BAD_NET_NAME.
//
// A success is recorded in $VAULT_ROOT/network/connections (one line per
// connection: remote name, a tab, the user), read and replaced under a lock
// so that every process of the machine sees one table, as the logon session
// of a Windows service does. Another user on a server that has a connection
// gives ERROR_SESSION_CREDENTIAL_CONFLICT; a damaged line is skipped and logged.
// The folder and its files are reached by descriptors (platform/vault_folder.h):
// a link on the way that another account could have made, or a link or a
// second name in place of a file, fails the call (ERROR_UNEXP_NET_ERR) with
// an event naming it, and so does a table that cannot be read.

#include "platform/win_types.h"

struct NETRESOURCEA {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  char* lpLocalName;
  char* lpRemoteName;  // "\\server\share"
  char* lpComment;
  char* lpProvider;
};

constexpr DWORD RESOURCE_CONNECTED = 0x00000001;
constexpr DWORD RESOURCETYPE_ANY = 0x00000000;
constexpr DWORD RESOURCETYPE_DISK = 0x00000001;
constexpr DWORD RESOURCEDISPLAYTYPE_SHARE = 0x00000003;
constexpr DWORD RESOURCEUSAGE_CONNECTABLE = 0x00000001;
constexpr DWORD CONNECT_UPDATE_PROFILE = 0x00000001;

// Connects `resource->lpRemoteName` as `user` (null: the process's own
// account, an anonymous session here) with `password`. Returns the result
// code (0 on success), as Windows does. Local device names are not supported.
DWORD WNetAddConnection2A(NETRESOURCEA* resource, const char* password, const char* user, DWORD flags);

// Removes the connection of `name` from the table; NERR_UseNotFound when it has none.
DWORD WNetCancelConnection2A(const char* name, DWORD flags, BOOL force);

// Lists the table's disk connections (scope RESOURCE_CONNECTED only): as
// many entries as fit into the caller's buffer per call (their texts packed
// behind them), ERROR_MORE_DATA with the size needed when not even one
// fits, ERROR_NO_MORE_ITEMS at the end.
DWORD WNetOpenEnumA(DWORD scope, DWORD type, DWORD usage, NETRESOURCEA* container, HANDLE* enumeration);
DWORD WNetEnumResourceA(HANDLE enumeration, DWORD* count, void* buffer, DWORD* buffer_size);
DWORD WNetCloseEnum(HANDLE enumeration);
