// Fuzzes the name engine with outside text: parsing, rebuilding, part
// editing, matching and ordering must stay inside their texts and keep the
// descriptors consistent.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "foundation/name_engine.h"
#include "name_fuzz_input.h"

namespace {

using name_fuzz::check;
using name_fuzz::kSpaces;

// Component offsets count from the start of the text, so a descriptor can only be checked against
// the text it describes, and after an edit that is the edited name. A component may end exactly at
// the end of the text but not beyond it.
void checkDescriptor(const nam_descriptor& parsed, const std::string& text) {
  check(parsed.size() == NAM_PARTS);
  for (const nam_part& part : parsed) {
    check(part.count == static_cast<int>(part.comps.size()));
    for (const nam_comp& comp : part.comps) check(comp.offset + comp.length <= text.size());
  }
}

// Text that does not parse in its space ends the run here, so the later steps always start from a
// descriptor that matches the text.
void exercise(const std::string& text, int space, const std::string& other, int code, int flags) {
  nam_descriptor parsed;
  if (!nam_parse(parsed, text.c_str(), space)) return;
  checkDescriptor(parsed, text);

  std::string built;
  const int length = nam_build(built, space, parsed, text.c_str());
  // A negative length is accepted as a refusal to build. A built name need not parse again, but if
  // it does, its descriptor must fit the new text.
  if (length >= 0) {
    check(length == static_cast<int>(built.size()));
    nam_descriptor again;
    if (nam_parse(again, built.c_str(), space)) checkDescriptor(again, built);
  }
  for (int target : kSpaces) {
    std::string converted;
    nam_convert(converted, target, text.c_str(), parsed);
  }
  for (int c = -1; c <= 16; ++c) {
    std::string part;
    const int got = nam_getpart(part, c, text.c_str(), parsed, space);
    check(got == -1 || got == static_cast<int>(part.size()));
  }

  // Both edits change the name and its descriptor together, so each starts from fresh copies and
  // the removal does not see what the set left behind.
  std::string name = text;
  nam_descriptor edited = parsed;
  if (nam_setpart(name, edited, code, other.c_str(), space) == 1) checkDescriptor(edited, name.c_str());
  name = text;
  edited = parsed;
  if (nam_removepart(name, edited, code, space) == 1) checkDescriptor(edited, name.c_str());

  nam_fmtmatch(text.c_str(), space, other.c_str(), space, flags);
  nam_fmtcomp(text.c_str(), space, other.c_str(), space, flags);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  name_fuzz::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  name_fuzz::Input in;
  if (!name_fuzz::read(data, size, in)) return 0;
  const int spaceA = in.spaceA;
  const int spaceB = in.spaceB;
  const int flags = in.flags;
  const int code = in.code;
  const std::string& a = in.a;
  const std::string& b = in.b;
  try {
    exercise(a, spaceA, b, code, flags);
    exercise(b, spaceB, a, code, flags);
    // Unlike the calls inside exercise, these pair each text with its own space, and they run even
    // when neither text parses.
    nam_fmtmatch(a.c_str(), spaceA, b.c_str(), spaceB, flags);
    nam_fmtcomp(a.c_str(), spaceA, b.c_str(), spaceB, flags);
    nam_partcompare(a.data(), static_cast<int>(a.size()), spaceA, b.data(), static_cast<int>(b.size()), spaceB);
    nam_plaincompare(a.data(), static_cast<int>(a.size()), spaceA, b.data(), static_cast<int>(b.size()), spaceB);
    std::uint16_t separators[NAM_MAXSEP];
    std::uint16_t starts[NAM_MAXSEP + 1];
    std::uint16_t ends[NAM_PARTS];
    const int seps = nam_nfs2sep(separators, a.c_str());
    const int names = nam_nfs2nam(starts, a.c_str());
    check(seps <= NAM_MAXSEP && names <= NAM_MAXSEP + 1);
    check(nam_nfs2end(ends, a.c_str()) == NAM_PARTS);
    // The range is -2 to 37, and zero or less selects the limit of 512.
    const int maxLength = data[1] % 40 - 2;
    const bool pad = data[2] & 1;
    const std::size_t limit = maxLength > 0 ? static_cast<std::size_t>(maxLength) : 512;
    const std::string shortened = nam_abbreviate(a, maxLength, pad);
    // With a limit of 5, a 9-byte name gives 5 bytes; a 3-byte name gives 5 when padded and 3 when
    // not.
    check(shortened.size() == (a.size() > limit || pad ? limit : a.size()));
  } catch (const std::out_of_range&) {
    // Names of 65536 bytes or more are refused by the offset check.
    check(a.size() + b.size() >= 65535);
  }
  return 0;
}
