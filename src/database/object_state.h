#pragma once
// The object kinds of the vault and the values of the object-state and
// enable calls: shared by the vault protocol, the copy requests and the
// vault's own state and enable functions.

#include <cstdint>

// The kind of a vault object. The labels are those of the copy requests.
enum CopyObjectType : std::uint32_t {
  COPY_VAULT = 1,
  COPY_CUSTOMER = 2,
  COPY_LOCATION = 3,
  COPY_COMPUTER = 4,
  COPY_TASK = 5,
  COPY_ACCOUNT = 6,
  COPY_USER = 7,
  COPY_BILLING_CODE = 8,
};

// What EnableObject changes. Other values travel unchanged.
enum DIVAEnableObjectType : std::uint32_t {
  DIVA_ENABLE_STATE = 0,           // enable or disable
  DIVA_SET_OPERATING_MODE = 1,     // a task's operating mode := the value
  DIVA_SET_OPERATING_MODE_KEEP_REDIRECTED = 2,  // the same, but a task in mode 4 keeps it
};

// One object of the object-state map, ordered by type and then by id.
struct DIVAObjectIdentifier {
  CopyObjectType objectType{};
  std::uint32_t objectId = 0;
};

inline bool operator<(const DIVAObjectIdentifier& left, const DIVAObjectIdentifier& right) {
  if (left.objectType != right.objectType) return left.objectType < right.objectType;
  return left.objectId < right.objectId;
}

inline bool operator==(const DIVAObjectIdentifier& left, const DIVAObjectIdentifier& right) {
  return left.objectType == right.objectType && left.objectId == right.objectId;
}

// The enabled and operating-mode state of an object summed over what lies
// below it. 0 not determined; 1 enabled / default mode; 2 disabled / another
// mode; 4 mixed. The wire carries both as unsigned words of the same values.
struct ObjectDisabilityState {
  enum : std::int32_t { NotDetermined = 0, Enabled = 1, Disabled = 2, Mixed = 4 };
  enum : std::int32_t { DefaultMode = 1, OtherMode = 2 };

  std::int32_t enabledState = 0;
  std::int32_t operatingModeState = 0;
};

inline bool operator==(const ObjectDisabilityState& left, const ObjectDisabilityState& right) {
  return left.enabledState == right.enabledState && left.operatingModeState == right.operatingModeState;
}
