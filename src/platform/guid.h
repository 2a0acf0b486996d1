#pragma once
// GUID: the 16-byte identifier of Windows, shared by the COM layer and the
// GUID generator (foundation/guid_gen.h), with the braced registry text form
// "{8-4-4-4-12}" that COM writes in upper case.

#include <cstdint>
#include <cstring>
#include <string>

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

namespace platform {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string guid_to_braced(const GUID& guid);
// The braced form in either letter case; false for anything else.
bool guid_from_braced(const std::string& text, GUID& guid);

}  // namespace platform
