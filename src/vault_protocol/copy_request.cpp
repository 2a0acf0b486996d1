/*
 * Converts copy values to and from their one-line "<LABEL>=<values>" texts. Writing looks up the
 * label for a type and throws when there is none, except for storage maps, which fall back to the
 * secondary label. Reading finds the label at the start of the text, takes the type from it and
 * then splits the rest at a comma or bar. Fields are stored as they are read, so after a false
 * return an object may be partly changed.
 */
#include "vault_protocol/copy_request.h"

#include <strings.h>

#include <cstring>
#include <stdexcept>

#include "foundation/clamped_atol.h"

// Paired by index with the labels below: entry 4 is type 5 and "COPY_TASK". Both tables must
// change together.
const CopyObjectType CopySource::types1[8] = {CopyObjectType{1}, CopyObjectType{2}, CopyObjectType{3},
                                              CopyObjectType{4}, CopyObjectType{5}, CopyObjectType{6},
                                              CopyObjectType{7}, CopyObjectType{8}};
const char* const CopySource::typeLabels1[8] = {"COPY_VAULT",    "COPY_CUSTOMER", "COPY_LOCATION", "COPY_COMPUTER",
                                                "COPY_TASK",     "COPY_ACCOUNT",  "COPY_USER",     "COPY_BILLING_CODE"};
// Starts at type 2, so index and type differ by two here: index 3 is type 5, "TASK_NEW_NAME".
const CopyObjectType NameResolution::types[7] = {CopyObjectType{2}, CopyObjectType{3}, CopyObjectType{4},
                                                 CopyObjectType{5}, CopyObjectType{6}, CopyObjectType{7},
                                                 CopyObjectType{8}};
const char* const NameResolution::typeLabels[7] = {"CUSTOMER_NEW_NAME", "LOCATION_NEW_NAME", "COMPUTER_NEW_NAME",
                                                   "TASK_NEW_NAME",     "ACCOUNT_NEW_NAME",  "USER_NEW_NAME",
                                                   "BILLING_CODE_NEW_NAME"};
const char* const CopiedObjectMap::TASK_LABEL = "TASK_ID_SUBSTITUTE";
const char* const CopiedObjectMap::COMPUTER_LABEL = "COMPUTER_ID_SUBSTITUTE";
const char* const StorageMap::ONLINE_STORAGE_LABEL = "ONLINE_STORAGE";
const char* const StorageMap::WORKAREA_STORAGE_LABEL = "WORKAREA_STORAGE";
const char* const StorageMap::OFFLINE_STORAGE_LABEL = "OFFLINE_STORAGE";
const char* const StorageMap::SECONDARY_STORAGE_LABEL = "SECONDARY_STORAGE";

namespace {

constexpr std::uint32_t kTaskType = 5;
constexpr std::uint32_t kComputerType = 4;

// What follows `label` and the one character after it (normally "="), or
// null when the text does not begin with the label or ends at it.
const char* afterLabel(const char* text, const char* label) {
  const std::size_t length = std::strlen(label);
  // The null test must come before the comparison. The test for the terminator keeps the step over
  // the separator inside the text: "COPY_TASK" gives null, while "COPY_TASK=" gives a pointer to
  // an empty rest.
  if (!text || strncasecmp(text, label, length) != 0 || text[length] == '\0') return nullptr;
  return text + length + 1;
}

// The first label of the table that begins the text: its index and the rest.
template <std::size_t N>
const char* firstLabel(const char* text, const char* const (&labels)[N], std::size_t& index) {
  // When nothing matches, `index` is left at N, so callers must check the result before using it
  // to index a table.
  for (index = 0; index < N; ++index) {
    if (const char* rest = afterLabel(text, labels[index])) return rest;
  }
  return nullptr;
}

// The reverse lookup; null tells the caller that the type has no label, and the caller picks the
// error text.
template <std::size_t N>
const char* labelOf(std::uint32_t type, const CopyObjectType (&types)[N], const char* const (&labels)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (types[i] == type) return labels[i];
  }
  return nullptr;
}

// Ids go through a signed number in both directions, so large ones survive: 0xFFFFFFFF is written
// as "-1" and read back as 0xFFFFFFFF. Written unsigned, it would be clamped to 2147483647 on
// reading.
std::uint32_t idOf(const char* text) { return static_cast<std::uint32_t>(clampedAtol(text)); }
std::string number(std::uint32_t id) { return std::to_string(static_cast<std::int32_t>(id)); }

}  // namespace

std::string CopySource::toString() const {
  const char* label = labelOf(type, types1, typeLabels1);
  if (!label) throw std::runtime_error("Unknown copy object type in Copy Source object");
  return std::string(label) + "=" + number(id);
}

bool CopySource::fromString(const char* text) {
  std::size_t index = 0;
  const char* rest = firstLabel(text, typeLabels1, index);
  if (!rest) return false;
  type = types1[index];
  id = idOf(rest);
  return true;
}

std::string CopiedObjectMap::toString() const {
  const char* label = type == kTaskType ? TASK_LABEL : type == kComputerType ? COMPUTER_LABEL : nullptr;
  if (!label) throw std::runtime_error("Unsupported type for CopiedObjectMap.");
  return std::string(label) + "=" + number(firstId) + "," + number(secondId);
}

bool CopiedObjectMap::fromString(const char* text) {
  const char* rest = afterLabel(text, TASK_LABEL);
  // The two labels are tried in turn, and the one that matches fixes the type; a text with neither
  // leaves the object untouched.
  if (rest) {
    type = CopyObjectType{kTaskType};
  } else if ((rest = afterLabel(text, COMPUTER_LABEL))) {
    type = CopyObjectType{kComputerType};
  } else {
    return false;
  }
  // Reading stops at the first character that is not part of the number, so "7,9" gives 7 here and
  // the comma need not be cut off first.
  firstId = idOf(rest);
  const char* comma = std::strchr(rest, ',');
  if (!comma) return false;
  secondId = idOf(comma + 1);
  return true;
}

std::string NameResolution::toString() const {
  const char* label = labelOf(type, types, typeLabels);
  if (!label) throw std::runtime_error("Unknown copy object type in Name Resolution object");
  // The whole text, however long the new name.
  return std::string(label) + "=" + number(id) + "," + newName;
}

bool NameResolution::fromString(const char* text) {
  std::size_t index = 0;
  const char* rest = firstLabel(text, typeLabels, index);
  if (!rest) return false;
  type = types[index];
  id = idOf(rest);
  // The search starts after the label and finds the first comma, the one behind the id; later
  // commas belong to the name. Without a comma the type and id are already replaced, but the old
  // name stays.
  const char* comma = std::strchr(rest, ',');
  if (!comma) return false;
  newName = comma + 1;
  return true;
}

std::string StorageMap::toString() const {
  const char* const labels[] = {ONLINE_STORAGE_LABEL, WORKAREA_STORAGE_LABEL, OFFLINE_STORAGE_LABEL};
  // Class 0 also falls outside 1 to 3, so a default map is written as "SECONDARY_STORAGE" and
  // would read back as class 4. The range test also keeps the index within the three labels.
  const char* label = storageClass >= 1 && storageClass <= 3 ? labels[storageClass - 1] : SECONDARY_STORAGE_LABEL;
  return std::string(label) + "=" + firstName + "|" + secondName;
}

bool StorageMap::fromString(const char* text) {
  const char* const labels[] = {ONLINE_STORAGE_LABEL, WORKAREA_STORAGE_LABEL, OFFLINE_STORAGE_LABEL,
                                SECONDARY_STORAGE_LABEL};
  std::size_t index = 0;
  const char* rest = firstLabel(text, labels, index);
  if (!rest) return false;
  // The labels are listed in class order, so index 2, "OFFLINE_STORAGE", is class 3.
  storageClass = static_cast<std::uint32_t>(index + 1);
  const char* bar = std::strchr(rest, '|');
  if (!bar) return false;
  // Takes the characters from `rest` up to, but not including, the first bar. A bar inside the
  // first name would therefore move the split on reading, while bars in the second name are kept.
  firstName.assign(rest, bar);
  secondName = bar + 1;
  // Both names are stored before this check, so "ONLINE_STORAGE=a|" returns false with "a" already
  // in the first name.
  return !firstName.empty() && !secondName.empty();
}
