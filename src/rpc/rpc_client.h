#pragma once
// The RPC client runtime: a handle over one socket that sends call records
// of the agent RPC format (rpc_msg.h), optionally padded and enciphered,
// and reads the reply with a time-out. A handle serves one call at a time
// on one thread; the caller owns it until clnt_destroy. Calls return a
// clnt_stat code, creations null on failure; nothing raises.

#include <cstdint>

#include "logging/log_show.h"
#include "platform/winsock.h"
#include "rpc/rpc_msg.h"
#include "rpc/xdr.h"

struct EncryptionHandle;

enum clnt_stat {
  RPC_SUCCESS = 0,
  RPC_CANTENCODEARGS = 1,
  RPC_CANTDECODERES = 2,
  RPC_CANTSEND = 3,
  RPC_CANTRECV = 4,
  RPC_TIMEDOUT = 5,
  RPC_VERSMISMATCH = 6,
  RPC_AUTHERROR = 7,
  RPC_PROGUNAVAIL = 8,
  RPC_PROGVERSMISMATCH = 9,
  RPC_PROCUNAVAIL = 10,
  RPC_CANTDECODEARGS = 11,
  RPC_SYSTEMERROR = 12,
  RPC_UNKNOWNADDR = 13,
  RPC_PMAPFAILURE = 14,
  RPC_PROGNOTREGISTERED = 15,
  RPC_FAILED = 16,
  RPC_UNKNOWNPROTO = 17,
  RPC_CLOSED = 18,
  RPC_PRIORFAIL = 19,
};

struct auth;

// The operations of a credential holder.
struct auth_ops {
  void (*ah_nextverf)(auth*);
  int (*ah_marshal)(auth*, xdr*);
  int (*ah_validate)(auth*, opaque_auth*);
  int (*ah_refresh)(auth*);
  void (*ah_destroy)(auth*);
};

// The credential holder: the credential and verifier of every call.
struct auth {
  opaque_auth ah_cred;
  opaque_auth ah_verf;
  auth_ops* ah_ops = nullptr;
  void* ah_private = nullptr;
};

struct clnt_data {
  std::int32_t cd_timeout = 0;  // seconds; 0 = each call's own
  std::int32_t cd_user = 0;     // control requests 9 and 10
  std::int32_t cd_keepsocket = 0;
  std::uint32_t cd_sendsize = 0;
  std::uint32_t cd_recvsize = 0;
  xdr cd_xdrs;
  EncryptionHandle* cd_cipher = nullptr;  // deciphers calls and replies; null = plain
  std::int32_t cd_outofstep = 0;          // a reply was cut part-way: later calls fail at once
  logopt cd_logopts;                      // passed with every log call of this client
};

struct client {
  SOCKET cl_socket = 0;
  std::uint32_t cl_xid = 0;
  std::uint32_t cl_prog = 0;
  std::uint32_t cl_vers = 0;
  void* cl_spare = nullptr;
  char* cl_device = nullptr;
  char* cl_protocol = nullptr;
  auth* cl_auth = nullptr;
  clnt_data* cl_private = nullptr;
};

struct netbuf {
  std::uint32_t maxlen = 0;
  std::uint32_t len = 0;
  void* buf = nullptr;
};

struct netconfig {
  char* nc_protofmly = nullptr;  // protocol name for netxxx_socket
  std::uint32_t nc_semantics = 0;  // 1 datagram, 2 connection-oriented
  std::uint32_t nc_flag = 0;
  std::uint32_t nc_word2 = 0;
  std::uint32_t nc_word3 = 0;
  char* nc_device = nullptr;
};

enum { NC_TPI_CLTS = 1, NC_TPI_COTS = 2 };

client* clnt_tli_create(SOCKET s, const netconfig* config, const netbuf* address, std::uint32_t program,
                        std::uint32_t version, std::uint32_t sendSize, std::uint32_t receiveSize);
client* clnt_vc_create(SOCKET s, const netbuf* address, std::uint32_t program, std::uint32_t version,
                       std::uint32_t sendSize, std::uint32_t receiveSize);
client* clnt_dg_create(SOCKET s, const netbuf* address, std::uint32_t program, std::uint32_t version,
                       std::uint32_t sendSize, std::uint32_t receiveSize);
client* clnt_fd_create(SOCKET s, const netbuf* address, std::uint32_t program, std::uint32_t version,
                       std::uint32_t sendSize, std::uint32_t receiveSize);

// A time-out of 0 or less makes the call one-way. The time-out (seconds)
// bounds the whole reply from its first wait; a reply cut part-way (time-out,
// close, failed receive) leaves the connection out of step, and every later
// call fails at once with RPC_PRIORFAIL.
clnt_stat clnt_call_record(client* handle, std::uint32_t procedure, xdrproc_t argumentsFilter, void* arguments,
                           xdrproc_t resultsFilter, void* results, std::int32_t timeoutSeconds);

// Requests 0 to 10; always 1. Request 0 takes a logopt.
int clnt_control(client* handle, int request, void* info);
void clnt_setxdrversion(client* handle, std::int32_t version);
std::int32_t clnt_getxdrversion(client* handle);
int clnt_secure(client* handle, const char* keyText);
void clnt_destroy(client* handle);
int clnt_svcaddr(netbuf* address, const char* host, const char* service, int port);
int clnt_getinterfaceaddr(client* handle, char* text);
const char* clnt_sperrno(int status);
// The text, " - " and the last creation status's text, in a buffer of the
// calling thread (128 bytes).
const char* clnt_spcreateerror(const char* text);
void clnt_abort();
void clnt_geterr();
int clnt_freeres(client* handle, xdrproc_t filter, void* results);
auth* authnone_create();
auth* authev_create();

// The wait for a readable socket: 1 readable, 0 after `seconds` without
// data, -1 on failure. Tests install their own; returns the one replaced.
typedef int (*clnt_readwait_t)(SOCKET s, int seconds);
clnt_readwait_t clnt_setreadwait(clnt_readwait_t wait);
