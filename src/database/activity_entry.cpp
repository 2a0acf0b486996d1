/*
 * Builds usage records and converts them to and from text and bytes. The operations that make an
 * entry for one resource go through make, which clears the record first, so time, task and safeset
 * have to be set after them. MakeEntryFromAscii chooses between the star form and the older
 * fixed-column form by the first character, while ConvertToAscii writes the star form only.
 * Neither text form carries the database id; the binary form does.
 */
#include "database/activity_entry.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/clamped_atol.h"
#include "logging/message_catalog.h"
#include "platform/coding.h"
#include "storage_io/qo_helpers.h"

using coding::get_le32;
using coding::put_le32;

namespace {

constexpr int kParseModule = 38;
constexpr int kInformation = 4096;
constexpr int kError = 4099;
// Equal to the 1024-byte buffer that ConvertToAscii formats into, less its closing zero.
constexpr std::size_t kLineLimit = 1023;

// Columns `first`..`last` (1-based) of an old fixed-column line; columns
// past its end read as empty.
std::string columns(const std::string& line, std::size_t first, std::size_t last) {
  // A line that ends inside the range gives the part it has: for "33", columns 1 to 10 read "33"
  // and 11 to 20 read empty. Without this test substr would throw for a start past the end.
  if (line.size() < first) return "";
  return line.substr(first - 1, last - first + 1);
}

std::int32_t columnNumber(const std::string& line, std::size_t first, std::size_t last) {
  return clampedAtol(columns(line, first, last).c_str());
}

}  // namespace

VActivityEntry::VActivityEntry() = default;

void VActivityEntry::Init() {
  resourceType_ = RT_UNKNOWN;
  entryType_ = ET_UNKNOWN;
  locationType_ = LT_UNKNOWN;
  taskType_ = TT_UNKNOWN;
  std::memset(mediaCode_, 0, sizeof mediaCode_);
  quantity_ = VBigInt();
  entryTime_ = NULL_ISOTIME;
  taskId_ = 0;
  synchNum_ = 0;
}

void VActivityEntry::setMediaCode(const char* media) {
  std::memset(mediaCode_, 0, sizeof mediaCode_);
  // At most two characters are copied, so the third byte stays zero from the memset and ends the
  // string: "TAPE" is kept as "TA".
  if (media) std::strncpy(mediaCode_, media, 2);
}

void VActivityEntry::make(ResourceType resource, EntryType entry, LocationType location, TaskType task,
                          const char* media, const VBigInt& quantity) {
  Init();
  resourceType_ = resource;
  entryType_ = entry;
  locationType_ = location;
  taskType_ = task;
  setMediaCode(media);
  quantity_ = quantity;
}

void VActivityEntry::MakeConnectTimeEntry(TaskType taskType, std::uint32_t seconds) {
  make(RT_CONNECT_TIME, ET_ADD, LT_ONLINE, taskType, nullptr, VBigInt(seconds));
}

void VActivityEntry::MakeStorageEntry(EntryType entryType, LocationType location, const VBigInt& bytes,
                                      const char* media) {
  // Only an offline location keeps a media code; for the others the caller's code is dropped.
  make(RT_STORAGE, entryType, location, TT_MIGRATE, location == LT_OFFLINE ? media : nullptr, bytes);
}

void VActivityEntry::MakeNetTransferEntry(TaskType taskType, const VBigInt& bytes) {
  make(RT_NET_TRANSFER, ET_ADD, LT_ONLINE, taskType, nullptr, bytes);
}

void VActivityEntry::MakeProcessorEntry(TaskType taskType, std::uint32_t tenths) {
  make(RT_PROCESSOR, ET_ADD, LT_ONLINE, taskType, nullptr, VBigInt(tenths));
}

void VActivityEntry::MakeMediaPurchEntry(const char* media) {
  make(RT_MEDIA_PURCHASE, ET_ADD, LT_OFFLINE, TT_MIGRATE, media, VBigInt(1u));
}

void VActivityEntry::MakeDevUsageEntry(const char* media, std::uint32_t seconds) {
  make(RT_DEVICE_USAGE, ET_ADD, LT_OFFLINE, TT_MIGRATE, media, VBigInt(seconds));
}

void VActivityEntry::MakeEventEntry(TaskType taskType, int success) {
  // A failed job is recorded by shifting its type: TT_BACKUP (1) becomes TT_FAILED_BACKUP (101).
  const TaskType task = success ? taskType : static_cast<TaskType>(taskType + TT_FAILED);
  make(RT_EVENT, ET_ADD, LT_ONLINE, task, nullptr, VBigInt(1u));
}

void VActivityEntry::MakeArchiveCountEntry(const char* media, int created, std::uint32_t count) {
  // Any nonzero flag records an addition and zero a removal; the count itself stays positive
  // either way.
  make(RT_ARCHIVE_COUNT, created ? ET_ADD : ET_REMOVE, LT_OFFLINE, TT_MIGRATE, media, VBigInt(count));
}

void VActivityEntry::MakeArchiveXferEntry(const char* media, int shipped, std::uint32_t count) {
  make(RT_ARCHIVE_TRANSFER, shipped ? ET_ADD : ET_REMOVE, LT_OFFLINE, TT_MIGRATE, media, VBigInt(count));
}

void VActivityEntry::MakeStorageVersionsEntry(EntryType entryType, LocationType location, const VBigInt& versions,
                                              const char* media) {
  make(RT_STORAGE_VERSIONS, entryType, location, TT_MIGRATE, location == LT_OFFLINE ? media : nullptr, versions);
}

// The source must be a different object, because this entry is cleared before the source is read.
void VActivityEntry::SetFromEntry(const VActivityEntry& other) {
  Init();
  if (other.resourceType_ == RT_UNKNOWN) return;
  resourceType_ = other.resourceType_;
  entryType_ = other.entryType_;
  locationType_ = other.locationType_;
  taskType_ = other.taskType_;
  // Goes through the getter, so a stored "ON" arrives in the copy as "O?".
  setMediaCode(other.GetMediaCode());
  quantity_ = other.quantity_;
  entryTime_ = other.entryTime_;
  taskId_ = other.taskId_;
  synchNum_ = other.synchNum_;
}

// Only the getter substitutes; the text and binary forms write the code as it is stored.
const char* VActivityEntry::GetMediaCode() const { return strcasecmp(mediaCode_, "ON") == 0 ? "O?" : mediaCode_; }

int VActivityEntry::ConvertToAscii(char* out, unsigned size, int toLocal) const {
  char time[40] = "";
  dat_iso2asc(time, &entryTime_, toLocal, 1);
  char text[1024];
  // The 64-bit quantity is split into two signed 32-bit numbers: 5000000000 is 1 * 2^32 +
  // 705032704 and prints as "*Q1*Q705032704*". Signed printing matters for reading back, since the
  // number reader clamps at 2147483647 and would lose a larger unsigned low word.
  std::snprintf(text, sizeof text, "*R%d*E%d*L%d*T%d*M%s*Q%d*Q%d*T%s*T%u*S%u*", resourceType_, entryType_,
                locationType_, taskType_, mediaCode_, static_cast<std::int32_t>(quantity_.HiBits()),
                static_cast<std::int32_t>(quantity_.LoBits()), time, taskId_, synchNum_);
  qo_strcpy(out, text, size);
  return 1;
}

int VActivityEntry::MakeEntryFromAscii(const char* text, int report) {
  *this = VActivityEntry();
  // The record, database id included, has been reset by now, so a null text leaves an empty entry.
  if (!text) return 0;
  // Anything past the limit is dropped, so a star line cut before its last field reads as damaged.
  const std::string line(text, strnlen(text, kLineLimit));
  if (!line.empty() && line[0] == '*') {
    bool whole = true;
    readStarForm(line.c_str(), report, &whole);
    return whole ? 1 : 0;
  }
  // This form has no notion of damage: absent columns read as zero or empty, and even an empty
  // line returns 1.
  readColumnForm(line.c_str());
  return 1;
}

// Splits the line first, then asks for the ten fields in their fixed order. Letter and position
// are both needed, since Q occurs twice and T three times: task type, time and task id.
void VActivityEntry::readStarForm(const char* text, int report, bool* whole) {
  // The tokens between the stars, empty ones skipped.
  std::vector<std::string> tokens;
  for (const char* p = text; *p;) {
    const char* end = std::strchr(p, '*');
    if (!end) end = p + std::strlen(p);
    // A field with an empty value still has its letter, so "*M*" gives a token and keeps its
    // place.
    if (end != p) tokens.emplace_back(p, end);
    p = *end ? end + 1 : end;
  }
  std::size_t next = 0;
  std::vector<std::string> read;
  std::string missing;
  // The next token when it begins with `letter`; a phrase for the report
  // when it is missing or another field's.
  auto take = [&](char letter, const char* phrase) -> const char* {
    // The token is used up even when its letter is wrong. A garbled field thus costs only itself,
    // while one left out altogether shifts all that follow.
    const std::string* token = next < tokens.size() ? &tokens[next++] : nullptr;
    if (token) read.push_back(*token);
    if (!token || (*token)[0] != letter) {
      missing += phrase;
      return nullptr;
    }
    // Points into tokens, which does not change after the split, so the text stays valid for the
    // caller.
    return token->c_str() + 1;
  };

  if (const char* v = take('R', "<resource type> ")) resourceType_ = static_cast<ResourceType>(clampedAtol(v));
  if (const char* v = take('E', "<entry type> ")) entryType_ = static_cast<EntryType>(clampedAtol(v));
  if (const char* v = take('L', "<location> ")) locationType_ = static_cast<LocationType>(clampedAtol(v));
  if (const char* v = take('T', "<task type> ")) taskType_ = static_cast<TaskType>(clampedAtol(v));
  if (const char* v = take('M', "<media code> ")) setMediaCode(v);
  if (const char* high = take('Q', "<LoBits> ")) {
    if (const char* low = take('Q', "<HiBits> ")) {
      // The constructor takes the low word first, whereas the text gives the high word first.
      quantity_ = VBigInt(static_cast<std::uint32_t>(clampedAtol(low)), static_cast<std::uint32_t>(clampedAtol(high)));
    }
  }
  if (const char* v = take('T', "<date and time> ")) {
    // Parsed into a local, so a text that does not convert leaves the entry's time cleared.
    isotime time;
    if (dat_asc2iso(&time, v) == 1) {
      entryTime_ = time;
    } else {
      missing += "date/time format ";
    }
  }
  if (const char* v = take('T', "<task id> ")) taskId_ = static_cast<std::uint32_t>(clampedAtol(v));
  if (const char* v = take('S', "<backup number> ")) synchNum_ = static_cast<std::uint32_t>(clampedAtol(v));

  *whole = missing.empty();
  if (!report || missing.empty()) return;
  std::string joined;
  // Only the tokens asked for are shown. Extra ones after the tenth field are neither reported nor
  // counted as damage.
  for (const std::string& token : read) joined += (joined.empty() ? "" : "*") + token;
  const std::string first = "missing/invalid " + missing + "in line";
  msg_show(nullptr, kParseModule, kError, first.c_str(), nullptr);
  msg_show(nullptr, kParseModule, kError, joined.c_str(), nullptr);
  msg_show(nullptr, kParseModule, kInformation, "", nullptr);
}

void VActivityEntry::readColumnForm(const char* text) {
  const std::string line(text);
  const std::int32_t code = columnNumber(line, 1, 10);
  // The code packs two values: the low four bits are the resource type, the next four an entry or
  // task type. 82 is 5 * 16 + 2, a storage entry of ET_ORIGINAL_SIZE.
  const std::int32_t kind = (code / 16) % 16;
  resourceType_ = static_cast<ResourceType>(code % 16);
  switch (resourceType_) {
    case RT_CONNECT_TIME:
      entryType_ = ET_ADD;
      taskType_ = static_cast<TaskType>(kind);
      break;
    case RT_STORAGE:
      entryType_ = static_cast<EntryType>(kind);
      taskType_ = TT_MIGRATE;
      break;
    case RT_PROCESSOR:
      entryType_ = ET_ADD;
      // Task types are stored here less ten: 52 is 3 * 16 + 4, processor time of task 13,
      // TT_IMPORT.
      taskType_ = static_cast<TaskType>(10 + kind);
      break;
    // Other resources keep the entry and task types at unknown.
    default:
      break;
  }
  locationType_ = static_cast<LocationType>(columnNumber(line, 11, 20));

  std::string time = columns(line, 21, 50);
  // For an all-blank field the search gives npos, and npos + 1 wraps to 0, which erases the whole
  // string.
  time.erase(time.find_last_not_of(' ') + 1);
  isotime when;
  // An unreadable time is passed over without affecting the result, unlike in the star form.
  if (!time.empty() && dat_asc2iso(&when, time.c_str()) == 1) entryTime_ = when;

  const std::string quantity = columns(line, 51, 60);
  if (!quantity.empty() && quantity[0] == 'K') {
    // "K2" means 2048. Widening before the multiplication is needed, as from K2097152 on the
    // product no longer fits in 32 bits.
    quantity_ = VBigInt(static_cast<long long>(clampedAtol(quantity.c_str() + 1)) * 1024);
  } else {
    // A negative count keeps its 32-bit pattern in the low word.
    quantity_ = VBigInt(static_cast<std::uint32_t>(clampedAtol(quantity.c_str())), 0u);
  }
  // The safeset number comes before the task id here, the reverse of the star form.
  synchNum_ = static_cast<std::uint32_t>(columnNumber(line, 61, 68));
  taskId_ = static_cast<std::uint32_t>(columnNumber(line, 69, 76));
}

unsigned VActivityEntry::serialize(unsigned char* buffer, unsigned size) const {
  if (!buffer || size < kSerializedSize) return 0;
  // These offsets are the format itself and must stay in step with deserialize; the last word
  // starts at 52 and ends at kSerializedSize.
  put_le32(buffer + 0, static_cast<std::uint32_t>(resourceType_));
  put_le32(buffer + 4, static_cast<std::uint32_t>(entryType_));
  put_le32(buffer + 8, static_cast<std::uint32_t>(locationType_));
  put_le32(buffer + 12, static_cast<std::uint32_t>(taskType_));
  std::memcpy(buffer + 16, mediaCode_, 3);
  // Fills the byte between the code and the quantity, so no leftover of the caller's buffer is
  // passed on.
  buffer[19] = 0;
  put_le32(buffer + 20, quantity_.LoBits());
  put_le32(buffer + 24, quantity_.HiBits());
  unsigned char time[16];
  isotimeToBytes(entryTime_, time);
  std::memcpy(buffer + 28, time, 16);
  put_le32(buffer + 44, taskId_);
  put_le32(buffer + 48, synchNum_);
  put_le32(buffer + 52, dbId_);
  return kSerializedSize;
}

unsigned VActivityEntry::deserialize(const unsigned char* buffer, unsigned size) {
  // Refused before any field is touched, so the entry keeps its earlier contents.
  if (!buffer || size < kSerializedSize) return 0;
  resourceType_ = static_cast<ResourceType>(get_le32(buffer + 0));
  entryType_ = static_cast<EntryType>(get_le32(buffer + 4));
  locationType_ = static_cast<LocationType>(get_le32(buffer + 8));
  taskType_ = static_cast<TaskType>(get_le32(buffer + 12));
  std::memcpy(mediaCode_, buffer + 16, 3);
  mediaCode_[2] = 0;  // a code never runs into the fields after it
  quantity_ = VBigInt(get_le32(buffer + 20), get_le32(buffer + 24));
  unsigned char time[16];
  std::memcpy(time, buffer + 28, 16);
  entryTime_ = isotimeFromBytes(time);
  taskId_ = get_le32(buffer + 44);
  synchNum_ = get_le32(buffer + 48);
  dbId_ = get_le32(buffer + 52);
  return kSerializedSize;
}
