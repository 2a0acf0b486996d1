/*
 * Carries the client side of an SSPI logon over to the GSSAPI NTLM mechanism. A caller acquires
 * credentials, then repeats InitializeSecurityContextA, passing tokens to and from the peer while
 * it returns SEC_I_CONTINUE_NEEDED, and finally deletes the context and frees the credentials. The
 * GSSAPI handles travel as integers in dwLower, with dwUpper left at 0. Failures leave their
 * explanation in a thread-local string, which has to be read on the thread that made the call.
 */
#include "platform/sspi.h"

#include <gssapi/gssapi.h>

#include <cstring>
#include <new>

namespace {

// 1.3.6.1.4.1.311.2.2.10, the NTLMSSP mechanism.
gss_OID_desc g_ntlmOid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
constexpr ULONG kMaxToken = 8192;  // the protocol's byte block

// A successful call does not clear this, so it means something only right after a failure.
thread_local std::string t_statusText;

// One code can carry several messages: gss_display_status advances `context` and sets it to 0
// after the last. They are joined with "; ", and if a lookup fails the text gathered so far is
// returned.
std::string statusText(OM_uint32 code, int type, gss_OID mechanism) {
  std::string out;
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (gss_display_status(&minor, code, type, mechanism, &context, &text) != GSS_S_COMPLETE) break;
    if (!out.empty()) out += "; ";
    out.append(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
  } while (context != 0);
  return out;
}

// Minor codes belong to a mechanism, so their lookup needs the NTLM OID, while major codes are
// common to GSSAPI. The result reads "major text (minor text)".
void remember(OM_uint32 major, OM_uint32 minor) {
  t_statusText = statusText(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
  if (minor != 0) t_statusText += " (" + statusText(minor, GSS_C_MECH_CODE, &g_ntlmOid) + ")";
}

bool isNtlm(const char* package) { return package && std::strcmp(package, "NTLM") == 0; }

bool mechanismInstalled() {
  OM_uint32 minor = 0;
  gss_OID_set mechanisms = GSS_C_NO_OID_SET;
  const OM_uint32 major = gss_indicate_mechs(&minor, &mechanisms);
  if (GSS_ERROR(major)) {
    remember(major, minor);
    return false;
  }
  // Stays 0 if the membership test itself fails, which then counts as not installed.
  int present = 0;
  gss_test_oid_set_member(&minor, &g_ntlmOid, mechanisms, &present);
  gss_release_oid_set(&minor, &mechanisms);
  if (!present) t_statusText = "the NTLM mechanism (gss-ntlmssp) is not installed";
  return present != 0;
}

}  // namespace

SECURITY_STATUS QuerySecurityPackageInfoA(const char* package, SecPkgInfoA** info) {
  if (!info || !isNtlm(package) || !mechanismInstalled()) {
    // When the package name is right, the text set by mechanismInstalled is kept.
    if (!isNtlm(package)) t_statusText = "only the NTLM package is provided";
    return SEC_E_SECPKG_NOT_FOUND;
  }
  auto* result = new SecPkgInfoA{};
  result->cbMaxToken = kMaxToken;
  // Name and Comment point to string literals, so FreeContextBuffer deletes only the structure.
  result->Name = const_cast<char*>("NTLM");
  result->Comment = const_cast<char*>("NTLM over gss-ntlmssp");
  *info = result;
  return SEC_E_OK;
}

// Takes only what QuerySecurityPackageInfoA returned, or null: the pointer is deleted as a
// SecPkgInfoA.
SECURITY_STATUS FreeContextBuffer(void* buffer) {
  delete static_cast<SecPkgInfoA*>(buffer);
  return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleA(const char*, const char* package, ULONG use, void*, void*, void*, void*,
                                          CredHandle* credentials, LARGE_INTEGER*) {
  if (!credentials || !isNtlm(package) || use != SECPKG_CRED_OUTBOUND) {
    t_statusText = "outbound NTLM credentials only";
    return SEC_E_NO_CREDENTIALS;
  }
  if (!mechanismInstalled()) return SEC_E_SECPKG_NOT_FOUND;
  OM_uint32 minor = 0;
  // Limits the request to NTLM; without the set, the library would choose the mechanisms itself.
  gss_OID_set_desc mechanisms = {1, &g_ntlmOid};
  gss_cred_id_t handle = GSS_C_NO_CREDENTIAL;
  const OM_uint32 major =
      gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE, &handle, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    remember(major, minor);
    return SEC_E_NO_CREDENTIALS;
  }
  credentials->dwLower = reinterpret_cast<std::uintptr_t>(handle);
  credentials->dwUpper = 0;
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle* credentials) {
  if (!credentials) return SEC_E_INTERNAL_ERROR;
  OM_uint32 minor = 0;
  auto handle = reinterpret_cast<gss_cred_id_t>(credentials->dwLower);
  if (handle != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &handle);
  // Cleared so that freeing the same handle again does nothing.
  credentials->dwLower = 0;
  return SEC_E_OK;
}

SECURITY_STATUS InitializeSecurityContextA(CredHandle* credentials, CtxtHandle* context, const char* target,
                                           ULONG flags, ULONG, ULONG, SecBufferDesc* input, ULONG,
                                           CtxtHandle* newContext, SecBufferDesc* output, ULONG* contextAttributes,
                                           LARGE_INTEGER*) {
  if (!credentials || !target || !newContext || !output || output->cBuffers < 1) {
    t_statusText = "invalid arguments";
    return SEC_E_INTERNAL_ERROR;
  }
  OM_uint32 minor = 0;
  // A host-based service name has the form service@host, so the target "srv1" becomes "host@srv1".
  const std::string service = std::string("host@") + target;
  gss_buffer_desc nameText = {service.size(), const_cast<char*>(service.data())};
  gss_name_t name = GSS_C_NO_NAME;
  OM_uint32 major = gss_import_name(&minor, &nameText, GSS_C_NT_HOSTBASED_SERVICE, &name);
  if (GSS_ERROR(major)) {
    remember(major, minor);
    return SEC_E_INTERNAL_ERROR;
  }
  // Only these four request flags are passed on; any others are ignored.
  OM_uint32 gssFlags = 0;
  if (flags & ISC_REQ_DELEGATE) gssFlags |= GSS_C_DELEG_FLAG;
  if (flags & ISC_REQ_REPLAY_DETECT) gssFlags |= GSS_C_REPLAY_FLAG;
  if (flags & ISC_REQ_SEQUENCE_DETECT) gssFlags |= GSS_C_SEQUENCE_FLAG;
  if (flags & ISC_REQ_CONFIDENTIALITY) gssFlags |= GSS_C_CONF_FLAG;

  // A null `context` starts a new exchange; otherwise the one from the previous round continues.
  gss_ctx_id_t handle = context ? reinterpret_cast<gss_ctx_id_t>(context->dwLower) : GSS_C_NO_CONTEXT;
  gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
  // Only the first input buffer is read. The first round has no peer token and sends an empty one.
  if (input && input->cBuffers >= 1) {
    in.length = input->pBuffers[0].cbBuffer;
    in.value = input->pBuffers[0].pvBuffer;
  }
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 returnedFlags = 0;
  major = gss_init_sec_context(&minor, reinterpret_cast<gss_cred_id_t>(credentials->dwLower), &handle, name, &g_ntlmOid,
                               gssFlags, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, &in, nullptr, &out,
                               &returnedFlags, nullptr);
  // A separate minor code keeps the cleanup from overwriting the one that remember reports below.
  OM_uint32 ignored = 0;
  gss_release_name(&ignored, &name);
  // Stored before the result is checked, because the call creates the context in the first round
  // and may change the handle even when it fails. The caller can then still pass it to
  // DeleteSecurityContext.
  newContext->dwLower = reinterpret_cast<std::uintptr_t>(handle);
  newContext->dwUpper = 0;
  if (contextAttributes) *contextAttributes = flags;
  if (GSS_ERROR(major)) {
    remember(major, minor);
    gss_release_buffer(&ignored, &out);
    return GSS_ROUTINE_ERROR(major) == GSS_S_DEFECTIVE_TOKEN ? SEC_E_INVALID_TOKEN : SEC_E_LOGON_DENIED;
  }
  SecBuffer& token = output->pBuffers[0];
  // cbBuffer is the room on entry and the token's length on return, 0 if there is none. A caller
  // reusing the buffer must set it back to the full size before the next round.
  if (out.length > token.cbBuffer) {
    t_statusText = "the token does not fit the buffer";
    gss_release_buffer(&ignored, &out);
    return SEC_E_BUFFER_TOO_SMALL;
  }
  if (out.length) std::memcpy(token.pvBuffer, out.value, out.length);
  token.cbBuffer = static_cast<ULONG>(out.length);
  gss_release_buffer(&ignored, &out);
  // GSS_S_CONTINUE_NEEDED is a supplementary bit that GSS_ERROR does not count as a failure, so it
  // is tested by itself.
  return (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
}

// Works at any stage of the exchange; clearing dwLower makes a second call harmless.
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context) {
  if (!context) return SEC_E_INTERNAL_ERROR;
  OM_uint32 minor = 0;
  auto handle = reinterpret_cast<gss_ctx_id_t>(context->dwLower);
  if (handle != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &handle, GSS_C_NO_BUFFER);
  context->dwLower = 0;
  return SEC_E_OK;
}

namespace platform {

std::string sspi_status_text() { return t_statusText; }

}  // namespace platform
