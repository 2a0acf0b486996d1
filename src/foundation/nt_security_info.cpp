#include "foundation/nt_security_info.h"

#include "foundation/log_call.h"

namespace {

constexpr int kOsModule = 43;
constexpr int kOsError = 4101;

}  // namespace

OS_TYPE GetWindowsPlatform() { return OS_UNKNOWN; }

VNTSecurityInfo::VNTSecurityInfo(SID_IDENTIFIER_AUTHORITY, unsigned char subAuthorityCount, std::uint32_t,
                                 std::uint32_t, std::uint32_t, std::uint32_t accessMask)
    : attributes{0, nullptr, FALSE} {
  // The Windows version does not decide here whether security applies: the
  // platform always applies its object mode.
  if (subAuthorityCount == 0 || subAuthorityCount > SID_MAX_SUB_AUTHORITIES) {
    log_sys(nullptr, kOsModule, kOsError, ERROR_INVALID_PARAMETER);
    return;
  }
  descriptor.mode = kObjectMode;
  descriptor.accessMask = accessMask;
  attributes.nLength = 12;  // the size of the record on 32-bit Windows
  attributes.lpSecurityDescriptor = &descriptor;
  attributes.bInheritHandle = TRUE;
}

SECURITY_ATTRIBUTES* VNTSecurityInfo::GetSecurityAttributes() { return noSecurity ? nullptr : &attributes; }

bool VNTSecurityInfo::IsValid() const { return noSecurity || attributes.nLength != 0; }
