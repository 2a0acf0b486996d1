#pragma once
// The Security Support Provider calls the system makes for Windows
// authentication, over GSSAPI. The "NTLM" package is Debian's gss-ntlmssp
// mechanism (OID 1.3.6.1.4.1.311.2.2.10); its tokens are raw NTLMSSP
// messages, as SSPI's are. Outbound credentials are the process's default
// NTLM credentials (winbind on a joined host, else the mechanism's
// NTLM_USER_FILE and NTLMUSER); the logon id asked for is not used, since
// a process has one identity here. CompleteAuthToken has no counterpart:
// the mechanism never asks for it.
//
// Results are SECURITY_STATUS values; after a failure sspi_status_text
// gives the GSS status text of the calling thread's last failure.

#include <cstdint>
#include <string>

#include "platform/win_types.h"

typedef LONG SECURITY_STATUS;

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304u);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305u);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308u);
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = static_cast<SECURITY_STATUS>(0x8009030Cu);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030Eu);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321u);

constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG SECURITY_NATIVE_DREP = 0x10;
constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG ISC_REQ_DELEGATE = 0x1;
constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x4;
constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x10;

struct SecHandle {
  std::uintptr_t dwLower;
  std::uintptr_t dwUpper;
};
typedef SecHandle CredHandle;
typedef SecHandle CtxtHandle;

struct SecPkgInfoA {
  ULONG fCapabilities;
  std::uint16_t wVersion;
  std::uint16_t wRPCID;
  ULONG cbMaxToken;
  char* Name;
  char* Comment;
};

struct SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};

struct SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  SecBuffer* pBuffers;
};

// "NTLM" only; SEC_E_SECPKG_NOT_FOUND when the mechanism is not installed.
// The information is freed with FreeContextBuffer.
SECURITY_STATUS QuerySecurityPackageInfoA(const char* package, SecPkgInfoA** info);
SECURITY_STATUS FreeContextBuffer(void* buffer);
// Outbound credentials of the "NTLM" package; SEC_E_NO_CREDENTIALS when the
// mechanism has none for the process.
SECURITY_STATUS AcquireCredentialsHandleA(const char* principal, const char* package, ULONG use, void* logonId,
                                          void* authData, void* getKey, void* getKeyArgument, CredHandle* credentials,
                                          LARGE_INTEGER* expiry);
SECURITY_STATUS FreeCredentialsHandle(CredHandle* credentials);
// One round of the client's exchange. `target` is the peer's host name
// (the service "host@<target>"). The token goes into the first buffer of
// `output` (SEC_E_BUFFER_TOO_SMALL when it does not fit). SEC_E_OK once the
// exchange is complete, SEC_I_CONTINUE_NEEDED while the peer must answer,
// SEC_E_LOGON_DENIED or SEC_E_INVALID_TOKEN when the mechanism refuses.
SECURITY_STATUS InitializeSecurityContextA(CredHandle* credentials, CtxtHandle* context, const char* target,
                                           ULONG flags, ULONG reserved1, ULONG dataRepresentation, SecBufferDesc* input,
                                           ULONG reserved2, CtxtHandle* newContext, SecBufferDesc* output,
                                           ULONG* contextAttributes, LARGE_INTEGER* expiry);
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context);

namespace platform {

// The GSS text of the calling thread's last failed call above.
std::string sspi_status_text();

}  // namespace platform
