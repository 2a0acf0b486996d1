#pragma once
// Security attributes for the named kernel objects that the vault's
// processes share, and the classification of the Windows version.
//
// Every creator asks for the world SID (everyone) with the object's full
// access. That form is not kept here: named objects are created by the
// platform with mode 0660 (the vault's account and its group, see
// platform/shared_segment.h), and the attributes built here only say so.
// Processes that must share the objects run under that account or group.

#include <cstdint>

#include "platform/win_types.h"

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

// The world authority and its one RID: the SID of everyone.
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr unsigned char SID_MAX_SUB_AUTHORITIES = 15;

enum OS_TYPE {
  OS_UNKNOWN = 0,  // not a Windows version listed here; also every other system
  OS_WIN95 = 1,
  OS_WIN98_ME = 2,
  OS_NT4 = 3,
  OS_WIN2000 = 4,
  OS_WINXP = 5,
  OS_WIN2003 = 6,
  OS_VISTA = 7,
  OS_WIN2008 = 8,
  OS_WIN7 = 9,
  OS_WIN2008R2 = 10,
};

// OS_UNKNOWN here: the system is not Windows.
OS_TYPE GetWindowsPlatform();

class VNTSecurityInfo {
 public:
  // The object mode the platform gives every named object.
  static constexpr std::uint32_t kObjectMode = 0660;

  // Attributes for an object that grants `accessMask` to the SID of
  // `authority` and its first `subAuthorityCount` sub-authorities. A SID
  // that cannot be formed (no or too many sub-authorities) leaves the
  // attributes invalid and is logged; the constructor never throws.
  VNTSecurityInfo(SID_IDENTIFIER_AUTHORITY authority, unsigned char subAuthorityCount, std::uint32_t subAuthority0,
                  std::uint32_t subAuthority1, std::uint32_t subAuthority2, std::uint32_t accessMask);
  ~VNTSecurityInfo() = default;
  // The attributes point into the object.
  VNTSecurityInfo(const VNTSecurityInfo&) = delete;
  VNTSecurityInfo& operator=(const VNTSecurityInfo&) = delete;

  // What the creating call takes; null when there is no security to apply.
  SECURITY_ATTRIBUTES* GetSecurityAttributes();
  bool IsValid() const;

  // What the descriptor grants on this platform: the object mode to the
  // vault's account and group, with the access the caller asked for.
  std::uint32_t objectMode() const { return descriptor.mode; }
  std::uint32_t accessMask() const { return descriptor.accessMask; }

 private:
  struct Descriptor {
    std::uint32_t mode = 0;
    std::uint32_t accessMask = 0;
  };

  Descriptor descriptor;
  SECURITY_ATTRIBUTES attributes;
  bool noSecurity = false;
};
