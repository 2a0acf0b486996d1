// Fuzzes VFileName with outside text: every query, edit, comparison and
// match must stay inside its texts and raise only the documented refusals.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "foundation/file_name.h"
#include "name_fuzz_input.h"

namespace {

using name_fuzz::check;

// Builds two names from one input, runs the same queries on both, compares them in both orders and
// passes the raw texts to the static helpers. Each edit starts from a fresh copy of the first
// name, and the edited and converted copies go through the queries again. Only calls wrapped in
// refusable may throw std::invalid_argument; from any other call it leaves the entry point and
// counts as a crash.
bool isPathSpace(int space) { return space != 3; }

// Calls that refuse some texts by std::invalid_argument.
template <typename Call>
void refusable(Call call) {
  try {
    call();
  } catch (const std::invalid_argument&) {
  }
}

void queries(VFileName& name, int space) {
  for (int code = -1; code <= 16; ++code) {
    // Starts at -2, which the check accepts for no part, so a GetPart that leaves the status unset
    // is caught. A part "Dir" must report 3.
    int status = -2;
    const std::string part = name.GetPart(code, &status);
    check(status == -1 || status == static_cast<int>(part.size()));
    name.GetPart(code, &status, true);
  }
  name.GetRootPath();
  if (isPathSpace(space)) {
    name.GetDrivePath();
    name.GetParentPath();
  } else {
    refusable([&] { name.GetDrivePath(); });
  }
  refusable([&] { name.GetFullPath(); });
  for (int level = -1; level <= 4; ++level) {
    name.GetPathPart(level, false);
    name.GetPathPart(level, true);
  }
  bool any = false;
  check(name.GetNbOfLevels(&any) >= 0);
  name.Dump();
  name.IsEmpty();
  name.GetLength();
}

void pairs(VFileName& a, VFileName& b, int flags) {
  a.Compare(b, flags);
  for (int part : {1, 2, 5, 6, 10, 11, 12, 13, 14, 15}) a.CompareParts(part, b);
  const int same = a.CheckInSameDirectory(b);
  check(same >= -1 && same <= 2);
  a.IsInFileTree(b);
  const int specific = a.CompareIfSpecificAs(b);
  check(specific >= -1 && specific <= 1);
  a.Matches(b, flags);
  (void)(a == b);
  (void)(a < b);
}

void statics(const std::string& a, const std::string& b) {
  VFileName::isUNC(a);
  VFileName::isRest(a);
  // Each byte becomes one UTF-16 unit; nothing is decoded as UTF-8.
  VFileName::isRest(std::u16string(a.begin(), a.end()));
  refusable([&] { VFileName::getMachineAndShare(a); });
  refusable([&] {
    // setMachineAndShare changes its text, so it works on a copy.
    std::string text = a;
    VFileName::setMachineAndShare(text, b);
  });
  refusable([&] { VFileName::getDevice(a); });
  nam_partmatches(a.c_str(), b.c_str(), true);
  nam_partmatches(a.c_str(), b.c_str(), false);
  // The count takes in the terminating zero of a.
  VFileName::CharCompare(a.c_str(), b.c_str(), static_cast<int>(a.size() + 1), true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  name_fuzz::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  name_fuzz::Input in;
  if (!name_fuzz::read(data, size, in)) return 0;
  const bool addSeparator = in.bytes[2] & 0x80;

  VFileName nameA(in.a, in.spaceA, addSeparator);
  VFileName nameB(in.b.c_str(), in.spaceB);
  queries(nameA, in.spaceA);
  queries(nameB, in.spaceB);
  pairs(nameA, nameB, in.flags);
  pairs(nameB, nameA, in.flags);
  statics(in.a, in.b);

  VFileName edited(nameA);
  edited.SetPart(in.code, in.b.c_str());
  edited.SetPart(in.code, "");
  queries(edited, in.spaceA);
  VFileName adjusted(nameA);
  adjusted.AdjustPath(in.b.c_str(), addSeparator);
  VFileName truncated(nameA);
  truncated.TruncateToDirectory(nameB, (in.bytes[1] & 1) != 0);
  VFileName converted(nameA);
  converted.Convert(in.spaceB);
  queries(converted, converted.GetNameSpace());

  // A byte of 45 gives 45 % 40 - 2 = 3, while 1 gives -1, which selects the default limit of 512
  // below.
  const int maxLength = in.bytes[1] % 40 - 2;
  const bool pad = in.bytes[2] & 1;
  const std::size_t limit = maxLength > 0 ? static_cast<std::size_t>(maxLength) : 512;
  const std::size_t length = std::string(nameA.c_str()).size();
  const std::string shortened = nameA.Abbreviate(maxLength, pad);
  // For a 10-character name, limit 3 gives 3 characters; limit 512 gives 10, or 512 when padded.
  check(shortened.size() == (length > limit || pad ? limit : length));
  nameA.Format(in.spaceB, maxLength, pad);
  return 0;
}
