#include "pool/names_container.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/checked_cast.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/mini_dumper.h"
#include "foundation/settings.h"
#include "platform/coding.h"
#include "storage_io/file_error.h"

namespace Pool {

namespace {

constexpr int kGeneralModule = 1;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr std::uint32_t kHeaderBlock = 512;
constexpr std::uint32_t kStackNameLimit = 8192;

// The three places that may dump once per process on request: (1) an
// oversized name, (2) an oversized attribute, (3) an empty attribute value.
std::atomic<bool> dumpPlaceReached[3];

void requestedDump(int place) {
  if (dumpPlaceReached[place - 1].exchange(true)) return;
  MiniDumper* dumper = MiniDumper::instance();
  if (!dumper) return;
  unsigned int wanted = 0;
  sys_getconfignum("AttributesDumps", &wanted, 0);
  if (wanted == 0) return;
  log_show(kGeneralModule, kInformation, "Generating the user requested 'AttributesDumps' dump file (%d).", place);
  dumper->makeMyDump();
}

std::atomic<bool> emptyListWarned{false};

}  // namespace

std::uint64_t NamesContainer::bytesLeft() {
  const std::uint64_t position = tell() + kHeaderBlock;
  const std::uint64_t size = getPhysicalSize();
  return size > position ? size - position : 0;
}

void NamesContainer::corrupt(const std::string& text) { throw FileCorruptionError(getName()->c_str(), text.c_str()); }

void NamesContainer::writeName(const VFileName* name) {
  const std::uint32_t length =
      checkedCast<std::uint32_t>(static_cast<std::uint64_t>(name->GetLength()) + 1, 94, "NamesContainer");
  unsigned char head[8];
  if (length == 1) {
    coding::put_le32(head, 0);
    write(head, 4);
    return;
  }
  coding::put_le32(head, length);
  coding::put_le32(head + 4, static_cast<std::uint32_t>(name->GetNameSpace()));
  write(head, sizeof head);
  write(name->c_str(), length);  // the name and its zero
}

VFileName NamesContainer::readName() {
  const std::uint64_t start = tell();
  const bool shortHead = header().version < 3;
  unsigned char head[8] = {};
  const unsigned int headSize = shortHead ? 6 : 8;
  const unsigned int got = read(head, headSize);
  const unsigned int lengthSize = shortHead ? 2 : 4;
  const std::uint32_t length = shortHead ? coding::get_le16(head) : coding::get_le32(head);
  if (got < headSize) {
    // At the very end callers stop on the empty name: the position stays
    // there. An empty record (its 4 bytes) needs no full head; anything
    // shorter is a record cut short.
    if (got == 0) return VFileName();
    if (got < 4 || length != 0) {
      corrupt("File name length/name space truncated (could not completely read the file name).");
    }
    seek(start + 4);
    return VFileName();
  }
  if (length == 0) {
    seek(start + 4);
    return VFileName();
  }
  const int nameSpace = static_cast<int>(coding::get_le32(head + lengthSize));
  std::string bytes;
  if (length < kStackNameLimit) {
    char buffer[kStackNameLimit];
    if (read(buffer, length) < length) corrupt("File name truncated (could not read file name fully) (1).");
    bytes.assign(buffer, length);
  } else {
    // A last name may end exactly at the end of the file.
    const std::uint64_t left = bytesLeft();
    if (length > left) {
      requestedDump(1);
      corrupt(VaultUtilities::formatMessage("File name length of %u exceeds the current file size %u", length,
                                            static_cast<unsigned>(left)));
    }
    std::unique_ptr<char[]> buffer(new char[length]);
    if (read(buffer.get(), length) < length) corrupt("File name truncated (could not read file name fully) (2).");
    bytes.assign(buffer.get(), length);
  }
  // The stored zero ends the name; anything after a zero inside is not part of it.
  return VFileName(std::string(bytes.c_str()), nameSpace);
}

void NamesContainer::writeAttributes(const FileAttributes& attributes) {
  // An empty value would be written with length 0, the list's terminator,
  // and the rest of the list read as names: it is left out.
  bool any = false;
  for (const auto& attribute : attributes) {
    if (attribute.second.empty()) requestedDump(3);
    any = any || !attribute.second.empty();
  }
  if (!any) return;  // an empty map is written as nothing
  unsigned char head[8];
  for (const auto& attribute : attributes) {
    if (attribute.second.empty()) continue;
    coding::put_le32(head, CHECKED_CAST(std::uint32_t, attribute.second.size()));
    coding::put_le32(head + 4, attribute.first);
    write(head, sizeof head);
    write(attribute.second.data(), static_cast<unsigned int>(attribute.second.size()));
  }
  coding::put_le32(head, 0);
  write(head, 4);
}

FileAttributes NamesContainer::readAttributes() {
  FileAttributes attributes;
  std::uint64_t start = tell();
  bool any = false;
  for (;;) {
    start = tell();
    unsigned char head[8] = {};
    const unsigned int got = read(head, sizeof head);
    const std::uint32_t length = coding::get_le32(head);
    if (got < sizeof head) {
      if (got >= 4 ? length == 0 : std::all_of(head, head + got, [](unsigned char c) { return c == 0; })) break;
      corrupt("Attribute length/type truncated (could not completely read the attribute).");
    }
    if (length == 0) break;
    const std::uint64_t left = bytesLeft();
    if (length >= left) {
      requestedDump(2);
      corrupt(VaultUtilities::formatMessage("File attribute size of %u exceeds the current file size %u", length,
                                            static_cast<unsigned>(left)));
    }
    std::vector<char> value(length);
    if (read(value.data(), length) < length) corrupt("File attribute truncated (could not read file name fully).");
    attributes[coding::get_le32(head + 4)] = std::move(value);
    any = true;
  }
  seek(start + 4);
  if (!any && !emptyListWarned.exchange(true)) {
    log_show(kGeneralModule, kWarning, "%s",
             "Found empty attribute in safeset file-names. Please run the \"downgrade names\" command on this task.");
  }
  return attributes;
}

}  // namespace Pool
