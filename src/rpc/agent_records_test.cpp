/*
 * Checks the XDR filters of the agent records against bytes written out by hand, mostly at
 * versions on both sides of a change in layout. The helpers encode, decode and release each open a
 * memory stream, set its version and run one filter over one record, while words, Reader and the
 * small byte builders form and read the wire without the filters. The first tests take one rule
 * each: version switches, count limits, free mode and the enciphered login text. The table at the
 * end then compares whole records with golden bytes, and decodes those bytes and encodes them
 * again.
 */
#include "rpc/agent_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Runs `codec` over `record` in encode mode at `version`; empty on failure.
template <typename Record>
Bytes encode(int (*codec)(xdr*, Record*), Record& record, int version, bool* ok = nullptr) {
  std::vector<char> buffer(200000);
  xdr x;
  xdrmem_create(&x, buffer.data(), static_cast<std::uint32_t>(buffer.size()), XDR_ENCODE);
  // The version has to be set after the stream is created and before the filter runs, because the
  // filters choose a record's layout from it.
  x.x_version = version;
  const int result = codec(&x, &record);
  if (ok) *ok = result == 1;
  // The position is the number of bytes written, and it is read before the stream is destroyed. A
  // failed encoding also returns no bytes, so a caller that must tell failure from an empty result
  // passes ok.
  Bytes out(buffer.begin(), buffer.begin() + x.x_ops->x_getpostn(&x));
  xdr_destroy(&x);
  return result ? out : Bytes();
}

template <typename Record>
int decode(int (*codec)(xdr*, Record*), const Bytes& wire, Record& record, int version, std::uint32_t* used = nullptr) {
  std::vector<char> buffer(wire.begin(), wire.end());
  buffer.push_back('\0');  // a stream is never of size 0
  xdr x;
  // The size is that of the wire, without the zero pushed above, so a filter's check of the bytes
  // left sees the real end of the message.
  xdrmem_create(&x, buffer.data(), static_cast<std::uint32_t>(wire.size()), XDR_DECODE);
  x.x_version = version;
  const int result = codec(&x, &record);
  if (used) *used = x.x_ops->x_getpostn(&x);
  xdr_destroy(&x);
  return result;
}

// Runs the filter in free mode, where it releases the texts a decoder allocated. The version
// should select the same layout as the decoding did: selectors, for instance, hold their malloc'ed
// buffers only below 3000. Never call it on a record whose pointers lead to local or static
// arrays.
template <typename Record>
int release(int (*codec)(xdr*, Record*), Record& record, int version) {
  xdr x;
  char unused[4];
  xdrmem_create(&x, unused, sizeof unused, XDR_FREE);
  x.x_version = version;
  const int result = codec(&x, &record);
  xdr_destroy(&x);
  return result;
}

// An independent reader of the wire: big-endian words, nothing else.
struct Reader {
  // Held by reference, so the bytes must outlive the Reader.
  const Bytes& wire;
  std::size_t at = 0;
  std::uint32_t word() {
    std::uint32_t v = 0;
    // The first byte ends up highest: 00 00 10 78 gives 0x1078. A read past the end makes at()
    // throw, which fails the test.
    for (int i = 0; i < 4; ++i) v = (v << 8) | wire.at(at++);
    return v;
  }
  unsigned char byte() { return wire.at(at++); }
  std::string text() {
    // The count is taken as sent, so a text sent with its zero byte comes back with that zero
    // inside the string: "first" has length 6.
    const std::uint32_t n = word();
    std::string t(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return t;
  }
  void skip(std::size_t n) { at += n; }
};

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values) {
    // Shifts of 24, 16, 8 and 0 put the high byte first, so 0x1078 becomes 00 00 10 78.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
  }
  return out;
}

// The left side is taken by value and extended, so a chain of pieces reads in wire order.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AgentRecords, IsotimeTakesTwentyBytes) {
  isotime t(2024, 5, 6, 7, 8, 9, 10, 11, 12);
  t.typeAndZone = 0x1078;
  t.reserved[0] = 0x44;
  t.reserved[3] = 0x11;
  const Bytes wire = encode(xdr_isotime, t, 3000);
  // Two words, eight single bytes and one word make 4 + 4 + 8 + 4 = 20 bytes. The reserved bytes
  // travel as one word with reserved[3] on top, hence 0x11000044. The outer parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(wire, (words({0x1078, 2024}) + Bytes{5, 6, 7, 8, 9, 10, 11, 12} + words({0x11000044})));
  isotime back;
  ASSERT_EQ(decode(xdr_isotime, wire, back, 3000), 1);
  EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0);
}

VSynchEntry sampleEntry() {
  VSynchEntry e;
  e.synchnum = 7;
  e.synchcmp = 6;
  e.serialNumber = 0x99;
  e.flags = 0x21;
  // The arguments are the low word, then the high word: this is 0x100000005. Only this count has a
  // high word, which lets the version 2 case show its loss, and the low words 5, 9, 8 and 7 differ
  // so that swapped counts would be noticed.
  e.storageBytes = VBigInt(5u, 1u);
  e.originalBytes = VBigInt(9u, 0u);
  e.totalComprBytes = VBigInt(8u, 0u);
  e.deltaComprBytes = VBigInt(7u, 0u);
  e.peripheral = 0x10202;
  e.location = "C:\\sets\\7";
  for (unsigned i = 0; i < 6; ++i) e.retopt[i] = i + 1;
  return e;
}

TEST(AgentRecords, SynchEntryByVersion) {
  VSynchEntry e = sampleEntry();
  // The expected time comes from the isotime filter itself, whose layout the test above fixes byte
  // by byte.
  const Bytes time = encode(xdr_isotime, e.backuptime, 2);
  const Bytes retention = words({1, 2, 3, 4, 5, 6});
  // The count is 10 because this form includes the zero byte after the nine characters.
  const Bytes location = words({10}) + Bytes{'C', ':', '\\', 's', 'e', 't', 's', '\\', '7', 0};

  // Version 2: no serial number, one storage word (the high word is lost), the location as text(512).
  const Bytes v2 = encode(xdr_synchentry, e, 2);
  EXPECT_EQ(v2, words({7, 6, 0x21}) + time + retention + words({5, 0x10202}) + location);
  VSynchEntry back;
  // Version 2 carries no serial number. Starting from 42 proves that the decoder stores 1 itself
  // instead of leaving the old value.
  back.serialNumber = 42;
  ASSERT_EQ(decode(xdr_synchentry, v2, back, 2), 1);
  EXPECT_EQ(back.serialNumber, 1u);
  EXPECT_EQ(back.storageBytes.GetInt64(), 5);
  EXPECT_EQ(back.location.GetPath(), "C:\\sets\\7");

  // Version 10: the storage count low word first; the other counts follow it on decoding.
  const Bytes v10 = encode(xdr_synchentry, e, 10);
  // From here the location goes as a file name: a count of 9 without a zero byte, the characters,
  // then one more word, 8 for this name.
  const Bytes name = words({9}) + Bytes{'C', ':', '\\', 's', 'e', 't', 's', '\\', '7'} + words({8});
  EXPECT_EQ(v10, words({7, 6, 0x99, 0x21}) + time + retention + words({5, 1, 0x10202}) + name);
  ASSERT_EQ(decode(xdr_synchentry, v10, back, 10), 1);
  // Version 10 carries only the storage count, 5 + 1 * 2^32, and the decoder copies it to the
  // others. The 9 and 7 set in sampleEntry do not come back.
  EXPECT_EQ(back.originalBytes.GetInt64(), 0x100000005LL);
  EXPECT_EQ(back.deltaComprBytes.GetInt64(), 0x100000005LL);

  // Version 20: all four counts.
  const Bytes v20 = encode(xdr_synchentry, e, 20);
  Reader r{v20};
  // Skips four words (16), the time (20), six retention words (24) and the storage count (8). The
  // three counts that follow are again low word first, so each unchecked word() steps over a high
  // word.
  r.skip(16 + 20 + 24 + 8);
  EXPECT_EQ(r.word(), 9u);
  r.word();
  EXPECT_EQ(r.word(), 8u);
  r.word();
  EXPECT_EQ(r.word(), 7u);
  r.word();
  EXPECT_EQ(r.word(), 0x10202u);
  EXPECT_EQ(r.text(), "C:\\sets\\7");
  EXPECT_EQ(r.word(), 8u);
  EXPECT_EQ(r.at, v20.size());
  VSynchEntry full;
  ASSERT_EQ(decode(xdr_synchentry, v20, full, 20), 1);
  EXPECT_FALSE(full.needAdjustment(e));
  EXPECT_EQ(full.location, e.location);
}

TEST(AgentRecords, FileListLimits) {
  auto list = std::make_unique<fileret>();
  for (int i = 0; i < fileret::kMaxEntries; ++i) list->entries[i].name = "C:\\f" + std::to_string(i);
  list->count = 24;
  // Starts as the opposite of the expected result, so that the check fails if the helper never
  // sets it.
  bool ok = false;
  const Bytes wire = encode(xdr_fileret, *list, 3300, &ok);
  EXPECT_TRUE(ok);
  auto back = std::make_unique<fileret>();
  EXPECT_EQ(decode(xdr_fileret, wire, *back, 3300), 1);
  EXPECT_EQ(back->count, 24);
  EXPECT_EQ(back->entries[23].name.GetPath(), "C:\\f23");

  // Twelve entries are refused at 3301 in both directions, although 24 passed at 3300, so the
  // limit depends on the version and not only on kMaxEntries.
  list->count = 12;
  encode(xdr_fileret, *list, 3301, &ok);
  EXPECT_FALSE(ok);
  const Bytes twelve = encode(xdr_fileret, *list, 3300);
  // A leftover count of 5 shows that the failing decoder clears it; otherwise a caller could walk
  // entries that were never read.
  back->count = 5;
  EXPECT_EQ(decode(xdr_fileret, twelve, *back, 3301), 0);
  EXPECT_EQ(back->count, 0);
}

TEST(AgentRecords, SafesetListOverTheLimitLeavesCountZero) {
  auto list = std::make_unique<saferet>();
  list->count = 2;
  std::strcpy(list->entries[0].name, "first");
  std::strcpy(list->entries[1].name, "second");
  const Bytes wire = encode(xdr_saferet, *list, 3000);
  Reader r{wire};
  EXPECT_EQ(r.word(), 2u);
  // The explicit length 6 keeps the zero byte in the expected string, since the name travels with
  // it.
  EXPECT_EQ(r.text(), std::string("first", 6));
  EXPECT_EQ(r.text(), std::string("second", 7));

  list->count = 25;
  bool ok = true;
  encode(xdr_saferet, *list, 3000, &ok);
  EXPECT_FALSE(ok);
  // The count of 25 is one above kMaxEntries. The record also holds 25 at this point, so the 0
  // checked below can only come from the decoder.
  const Bytes tooMany = words({25}) + wire;
  EXPECT_EQ(decode(xdr_saferet, tooMany, *list, 3000), 0);
  EXPECT_EQ(list->count, 0);
}

TEST(AgentRecords, FieldTable) {
  auto session = std::make_unique<agent_session>();
  fldtbl field;
  field.session = session.get();
  field.value = 3;

  field.id = static_cast<std::uint32_t>(-1);
  EXPECT_EQ(encode(xdr_fldtbl, field, 3000), words({3, 0xFFFFFFFF}));
  field.id = 17;
  // An id the filter does not accept fails in both directions; when decoding, the id is the one on
  // the wire, not the one in the record.
  bool ok = true;
  encode(xdr_fldtbl, field, 3000, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(decode(xdr_fldtbl, words({3, 17, 0, 0}), field, 3000), 0);

  // Field 29 with four mask bits: bytes(8) before 3000, four words from it.
  field.id = 29;
  // This refers to the session's own storage: the encodings below read it and the decoding writes
  // back into it.
  agent_session::Attributes& a = session->field29;
  a.mask = 0x0F;
  a.values[0] = 0x0102;
  a.values[3] = 0x0708;
  std::strcpy(a.text, "name");
  const Bytes head = words({3, 29, 0, 0, 0, 0}) + Bytes{0} + words({0, 0, 0x0F, 0, 0}) + words({5}) +
                     Bytes{'n', 'a', 'm', 'e', 0} + words({0, 0});
  // The mask 0x0F has four bits, so four values travel. Before 3000 they form one counted block of
  // 8 bytes, low byte first: 0x0102 goes as 02 01 and 0x0708 as 08 07. From 3000 each is a full
  // word, high byte first, with no count.
  EXPECT_EQ(encode(xdr_fldtbl, field, 2999), (head + words({8}) + Bytes{2, 1, 0, 0, 0, 0, 8, 7}));
  const Bytes v3000 = encode(xdr_fldtbl, field, 3000);
  EXPECT_EQ(v3000, head + words({0x0102, 0, 0, 0x0708}));
  // A stale value just past the four makes the zero that the decoder writes there visible.
  a.values[4] = 0x55;
  ASSERT_EQ(decode(xdr_fldtbl, v3000, field, 3000), 1);
  EXPECT_EQ(a.values[3], 0x0708);
  EXPECT_EQ(a.values[4], 0);  // the end of the values

  // 0x8100: the three texts from 2200, the extra words above it.
  field.id = 0x8100;
  // With empty texts the sizes are 36 bytes at 2199, 51 at 2200 and 140 at 2201. Each empty text
  // costs 5 bytes, a count of 1 and its zero byte.
  const std::size_t at2200 = encode(xdr_fldtbl, field, 2200).size();
  const std::size_t at2201 = encode(xdr_fldtbl, field, 2201).size();
  const std::size_t at2199 = encode(xdr_fldtbl, field, 2199).size();
  EXPECT_EQ(at2199, 8u + 4 + 20 + 4);
  EXPECT_EQ(at2200, at2199 + 3 * 5);
  EXPECT_EQ(at2201, at2200 + 4 + 4 + 4 + 3 * 20 + 4 + 4 + 4 + 4 + 1);

  // Field 16 is a full path; a decoded session keeps its names.
  field.id = 16;
  fnsblk block;
  block.name_space = 8;
  block.first_count = 1;
  block.first_list[0] = 9;
  block.path_name = "C:\\data\\x";
  session->field16.names.push_back(block);
  const Bytes path = encode(xdr_fldtbl, field, 3000);
  auto other = std::make_unique<agent_session>();
  fldtbl into;
  // The session pointer is not on the wire and must be set before decoding. The id is read from
  // the wire, and 16 then selects field16 of this session.
  into.session = other.get();
  ASSERT_EQ(decode(xdr_fldtbl, path, into, 3000), 1);
  ASSERT_EQ(other->field16.names.length(), 1u);
  EXPECT_EQ(other->field16.names[0], block);
}

TEST(AgentRecords, LimitedStringFollowsTheMessageSize) {
  std::string text(9000, 'x');
  // The encoder writes all 9000 characters even at 5999, giving 4 + 9000 bytes. It is the decoder
  // that refuses the length there and accepts it at 6000.
  const Bytes wire = encode(xdr_limited_string, text, 5999);
  ASSERT_EQ(wire.size(), 9004u);
  std::string back;
  EXPECT_EQ(decode(xdr_limited_string, wire, back, 5999), 0);
  EXPECT_EQ(decode(xdr_limited_string, wire, back, 6000), 1);
  EXPECT_EQ(back, text);
  // Text after an embedded zero is dropped.
  EXPECT_EQ(decode(xdr_limited_string, words({3}) + Bytes{'a', 0, 'b'}, back, 6000), 1);
  EXPECT_EQ(back, "a");
  // This filter answers 0 in free mode; the std::string keeps ownership of its own memory.
  EXPECT_EQ(release(xdr_limited_string, back, 6000), 0);
}

TEST(AgentRecords, RequestTextsByVersion) {
  requestinp request;
  char one[] = "one";
  request.count = 1;
  // The text is a local array, so this record is only encoded and never released.
  request.texts[0] = one;
  const Bytes v3 = encode(xdr_requestinp, request, 3);
  // Version 3 sends no count but six text positions: "one" with its zero byte, then five zero
  // words for the null texts. Version 4 sends the count 1 and just that text, 12 bytes instead of
  // 28.
  EXPECT_EQ(v3, (words({4}) + Bytes{'o', 'n', 'e', 0} + words({0, 0, 0, 0, 0})));
  const Bytes v4 = encode(xdr_requestinp, request, 4);
  EXPECT_EQ(v4, (words({1, 4}) + Bytes{'o', 'n', 'e', 0}));

  requestinp back;
  ASSERT_EQ(decode(xdr_requestinp, v4, back, 4), 1);
  EXPECT_EQ(back.count, 1);
  EXPECT_STREQ(back.texts[0], "one");
  EXPECT_EQ(release(xdr_requestinp, back, 4), 1);
  EXPECT_EQ(back.texts[0], nullptr);
  // Nine is one above kMaxTexts, and the failed decoding leaves the count at 0.
  EXPECT_EQ(decode(xdr_requestinp, words({9}), back, 4), 0);
  EXPECT_EQ(back.count, 0);
}

TEST(AgentRecords, StatusExtensionNeedsVersion29) {
  statusexret status{7};
  bool ok = true;
  encode(xdr_statusexret, status, 28, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(encode(xdr_statusexret, status, 29), Bytes{7});
}

TEST(AgentRecords, LoginSecretTravelsEnciphered) {
  char user[] = "user";
  char key[] = "the key";
  char secret[] = "pass word";
  // The cipher changes between these two versions, so the loop covers both ciphers and, further
  // down, reading one with the other.
  for (int version : {3099, 3100}) {
    SCOPED_TRACE(version);
    logininp login;
    login.text[0] = user;
    login.text[1] = key;
    login.text[2] = secret;
    const Bytes wire = encode(xdr_logininp, login, version);
    Reader r{wire};
    r.text();
    r.text();
    const std::string sent = r.text();
    EXPECT_EQ(sent.find("pass"), std::string::npos);
    // The enciphered text is made of hexadecimal digits and its final zero byte. The length 17
    // takes in that zero, which the allowed set would otherwise lack.
    EXPECT_EQ(sent.find_first_not_of(std::string("0123456789ABCDEF\0", 17)), std::string::npos);
    // Encoding must leave the record's text plain. The pointer leads to the array secret, which
    // the next pass and the version 2 case use again.
    EXPECT_STREQ(login.text[2], "pass word");

    logininp back;
    ASSERT_EQ(decode(xdr_logininp, wire, back, version), 1);
    EXPECT_STREQ(back.text[2], "pass word");
    // Read at the other cipher's versions, the text does not come back.
    logininp crossed;
    // The result is not checked because both outcomes are acceptable: the decoding may fail, or it
    // may yield some other text.
    decode(xdr_logininp, wire, crossed, version == 3099 ? 3100 : 3099);
    EXPECT_TRUE(crossed.text[2] == nullptr || std::string(crossed.text[2]) != "pass word");
    EXPECT_EQ(release(xdr_logininp, crossed, version), 1);
    EXPECT_EQ(release(xdr_logininp, back, version), 1);
    EXPECT_EQ(back.text[2], nullptr);

    // Another text 2 does not give text 3 back.
    std::vector<unsigned char> tampered(wire.begin(), wire.end());
    // "the key" becomes "txe key". The salt can cut the key at any of its
    // characters but the first two, and which characters the cipher reads
    // depends on the key's length: the second is read at every length (the
    // first is not at six), so only a change there is seen whatever the salt.
    const std::size_t at = std::string(wire.begin(), wire.end()).find("the key");
    // This must stop the test: npos + 1 wraps to 0, and the change would then hit the first count
    // instead of the key.
    ASSERT_NE(at, std::string::npos);
    tampered[at + 1] = 'x';
    logininp wrongKey;
    decode(xdr_logininp, Bytes(tampered.begin(), tampered.end()), wrongKey, version);
    EXPECT_TRUE(wrongKey.text[2] == nullptr || std::string(wrongKey.text[2]) != "pass word");
    // Runs whether or not the decoding succeeded, since texts read before a failure may already be
    // allocated.
    release(xdr_logininp, wrongKey, version);
  }
  // Below version 3 the text travels as it is.
  logininp plain;
  plain.text[0] = user;
  plain.text[1] = key;
  plain.text[2] = secret;
  const Bytes v2 = encode(xdr_logininp, plain, 2);
  Reader r{v2};
  r.text();
  r.text();
  // Nine characters and the zero byte make 10.
  EXPECT_EQ(r.text(), std::string("pass word", 10));
}

TEST(AgentRecords, SelectorsOldAndNew) {
  selectors sel;
  sel.list.Add(VSelectionItem(VSelectionItem::INCLUDE, VFileName("C:\\data\\*.*")), VSORT_NONE, false);
  sel.list.Add(VSelectionItem(VSelectionItem::EXCLUDE, VFileName("C:\\data\\*.tmp")), VSORT_NONE, false);
  const Bytes wire = encode(xdr_selectors, sel, 3000);
  Reader r{wire};
  EXPECT_EQ(r.word(), 2u);
  // Each item starts with a word for its kind, 1 for this INCLUDE, followed by its file name in
  // the form with the trailing word 8.
  EXPECT_EQ(r.word(), 1u);
  EXPECT_EQ(r.text(), "C:\\data\\*.*");
  EXPECT_EQ(r.word(), 8u);
  selectors back;
  ASSERT_EQ(decode(xdr_selectors, wire, back, 3000), 1);
  ASSERT_EQ(back.list.size(), 2u);
  EXPECT_EQ(back.list.items()[1].kind, VSelectionItem::EXCLUDE);
  // A count beyond what the bytes can hold is refused before anything is made.
  EXPECT_EQ(decode(xdr_selectors, words({1000}), back, 3000), 0);

  // Three lists in a row: includes with count 1 and "abc" in 4 bytes, excludes with count 0,
  // overrides with count 2 and then "x" and "y" in 2 bytes each. The words 0, 2, 2 are thus the
  // empty list, the next list's count and the length of "x".
  const Bytes old =
      words({1, 4}) + Bytes{'a', 'b', 'c', 0} + words({0, 2, 2}) + Bytes{'x', 0} + words({2}) + Bytes{'y', 0};
  selectors legacy;
  ASSERT_EQ(decode(xdr_selectors, old, legacy, 2999), 1);
  EXPECT_EQ(legacy.counts[0], 1);
  EXPECT_STREQ(legacy.buffers[0], "abc");
  // An empty list allocates nothing and leaves its buffer null.
  EXPECT_EQ(legacy.buffers[1], nullptr);
  // Text i of a list starts at i * 512, so the second override is at offset 512.
  EXPECT_STREQ(legacy.buffers[2] + 512, "y");
  EXPECT_EQ(encode(xdr_selectors, legacy, 2999), old);
  EXPECT_EQ(release(xdr_selectors, legacy, 2999), 1);
  EXPECT_EQ(legacy.buffers[2], nullptr);
  // 65536 slots of 512 bytes would need 32 MiB, yet no bytes follow the count, so the decoder must
  // refuse before it allocates.
  EXPECT_EQ(decode(xdr_selectors, words({0x10000}), legacy, 2999), 0);
  EXPECT_EQ(legacy.buffers[0], nullptr);
}

TEST(AgentRecords, BlockGroupsAndPointerRecords) {
  readFileRequest request;
  std::memcpy(request.handle, "0123456789abcdef", 16);
  request.groups = {{0x100000002ULL, 3}, {5, 6}};
  const Bytes wire = encode(xdr_readFileRequest, request, 3000);
  // After the counted handle come the number of groups and three words for each. The offset goes
  // high word first, 0x100000002 as 1, 2, unlike the low-first counts of a synch entry.
  EXPECT_EQ(wire, words({16}) + Bytes(request.handle, request.handle + 16) + words({2, 1, 2, 3, 0, 5, 6}));
  readFileRequest back;
  ASSERT_EQ(decode(xdr_readFileRequest, wire, back, 3000), 1);
  ASSERT_EQ(back.groups.size(), 2u);
  EXPECT_EQ(back.groups[0].offset, 0x100000002ULL);
  // A count the remaining bytes cannot hold fails before reserving.
  EXPECT_EQ(decode(xdr_readFileRequest, words({16}) + Bytes(16, 'h') + words({0x7FFFFFFF}), back, 3000), 0);

  readret data;
  ASSERT_EQ(decode(xdr_readret, words({1, 3}) + Bytes{'a', 'b', 'c'}, data, 3), 1);
  ASSERT_NE(data.data, nullptr);
  EXPECT_EQ(data.length, 3u);
  // Free mode releases the block the decoder allocated and sets the pointer to null, so no
  // dangling pointer stays in the record.
  EXPECT_EQ(release(xdr_readret, data, 3), 1);
  EXPECT_EQ(data.data, nullptr);

  assigninp assign;
  ASSERT_EQ(decode(xdr_assigninp, words({4, 2}) + Bytes{'x', 0}, assign, 3000), 1);
  EXPECT_STREQ(assign.text, "x");
  EXPECT_EQ(release(xdr_assigninp, assign, 3000), 1);
  EXPECT_EQ(assign.text, nullptr);
}

// ---- Golden bytes of the record codecs, from their layouts ----

Bytes u(std::uint32_t v) { return words({v}); }
// A byte takes one byte on the wire, without the padding to four of standard XDR: the statusret
// row is 4 + 1 + 12 = 17 bytes long.
Bytes b(unsigned char v) { return Bytes{v}; }
// text(N): the count with the zero byte, the text, the zero byte.
Bytes txt(const std::string& t) {
  // "set" gives the count 4, three characters and a zero; an empty text gives the count 1 and a
  // zero.
  Bytes out = u(static_cast<std::uint32_t>(t.size() + 1)) + Bytes(t.begin(), t.end());
  out.push_back(0);
  return out;
}
// string and lstring: the count, the bytes.
Bytes str(const std::string& t) { return u(static_cast<std::uint32_t>(t.size())) + Bytes(t.begin(), t.end()); }

isotime sampleTime() {
  isotime t(2026, 12, 13, 8, 9, 10, 1, 2, 3);
  t.typeAndZone = 0x1078;
  return t;
}
// The wire form of sampleTime(); the two must change together.
const Bytes kTime = words({0x1078, 2026}) + Bytes{12, 13, 8, 9, 10, 1, 2, 3} + u(0);
// The time of a record that never sets it, twenty zero bytes. The parentheses in Bytes(8, 0)
// matter: braces would make two bytes, 8 and 0.
const Bytes kNoTime = words({0, 0}) + Bytes(8, 0) + u(0);

// Open parameters of zeros and empty texts: uint x3, time, byte, text(64),
// uint, uint, text(32) x2, uint, text(32), uint, text(32), uint, text(32),
// text(32), text(8), uint, text(32), text(128); from 3: uint x11, time,
// byte, text(13), text(33).
Bytes emptyParms(int version) {
  Bytes out = u(0) + u(0) + u(0) + kNoTime + b(0) + txt("") + u(0) + u(0) + txt("") + txt("") + u(0) + txt("") + u(0) +
              txt("") + u(0) + txt("") + txt("") + txt("") + u(0) + txt("") + txt("");
  // Version 3 only appends to the older layout, which takes 107 bytes when empty; the added fields
  // bring it to 182.
  if (version < 3) return out;
  for (int i = 0; i < 11; ++i) out = out + u(0);
  return out + kNoTime + b(0) + txt("") + txt("");
}

// The synchronisation entry of sampleEntry() with the sample time, from version 20.
Bytes sampleSynch() {
  return u(7) + u(6) + u(0x99) + u(0x21) + kTime + words({1, 2, 3, 4, 5, 6}) + u(5) + u(1) + u(9) + u(0) + u(8) + u(0) +
         u(7) + u(0) + u(0x10202) + str("C:\\sets\\7") + u(8);
}

// Must stay in step with sampleSynch(), which spells out its bytes.
VSynchEntry sampleTimedEntry() {
  VSynchEntry e = sampleEntry();
  e.backuptime = sampleTime();
  return e;
}

// The closures hide the record type, so that rows for different records fit in one array.
struct GoldenRow {
  const char* codec;
  int version;
  Bytes expected;
  std::function<Bytes()> encoded;
  // The expected bytes decoded into an empty record, then encoded again.
  std::function<Bytes()> reencoded;
};

// Callers name Record explicitly because it cannot be deduced from a lambda passed as a
// std::function.
template <typename Record>
GoldenRow golden(const char* name, int (*codec)(xdr*, Record*), int version, std::function<void(Record&)> fill,
                 Bytes expected) {
  // Both closures capture by value, since they run after this function has returned.
  return {name, version, expected,
          [=] {
            auto record = std::make_unique<Record>();
            fill(*record);
            return encode(codec, *record, version);
          },
          [=] {
            auto record = std::make_unique<Record>();
            // A failed decoding returns two marker bytes. Each row expects at least four, so the
            // comparison fails instead of passing by accident.
            if (decode(codec, expected, *record, version) != 1) return Bytes{0xDE, 0xAD};
            Bytes again = encode(codec, *record, version);
            // Release has to wait for the second encoding, which still reads the texts the decoder
            // allocated.
            release(codec, *record, version);
            return again;
          }};
}

TEST(AgentRecords, GoldenBytesOfTheRecordCodecs) {
  // Static arrays can be used in the lambdas without a capture, and they are not const because the
  // records hold char pointers. Records filled with them are never released.
  static char path[] = "C:\\x";
  static char empty[] = "";
  static char set[] = "set";
  static char data[] = "abc";
  const auto fillWrite = [](writeinp& r) {
    r.data = data;
    r.length = 3;
    r.value = 4;
  };
  const GoldenRow rows[] = {
      golden<statusret>(
          "xdr_statusret", xdr_statusret, 3000,
          [](statusret& r) {
            r = {1, 0xAB, 2, 3, 4};
          },
          u(1) + b(0xAB) + u(2) + u(3) + u(4)),
      golden<loginret>(
          "xdr_loginret", xdr_loginret, 3000,
          [](loginret& r) {
            r.status = -2;
            r.value = 7;
            r.text = "ok";
            r.time = sampleTime();
          },
          u(0xFFFFFFFE) + u(7) + kTime + str("ok")),  // the time before the string
      golden<listinp>(
          "xdr_listinp", xdr_listinp, 3000,
          [](listinp& r) {
            r.value = 5;
            r.text = path;
          },
          u(5) + txt("C:\\x")),
      golden<searchret>(
          "xdr_searchret", xdr_searchret, 3000,
          [](searchret& r) {
            r.value = -1;
            // An empty text is not a null one: it travels as the count 1 and a zero byte, while
            // the null texts of a version 3 request travel as the count 0.
            r.text = empty;
          },
          u(0xFFFFFFFF) + txt("")),
      golden<synchinp>(
          "xdr_synchinp", xdr_synchinp, 3000,
          [](synchinp& r) {
            r.value = 9;
            r.text = set;
          },
          u(9) + txt("set")),
      golden<disconnectret>(
          "xdr_disconnectret", xdr_disconnectret, 3000,
          [](disconnectret& r) {
            r.status = 3;
            r.time = sampleTime();
          },
          u(3) + kTime),
      golden<devopt>(
          "xdr_devopt", xdr_devopt, 3000,
          [](devopt& r) {
            r.value1 = 1;
            r.value2 = 2;
            r.value3 = 3;
            r.time = sampleTime();
            std::strcpy(r.text, "dev");
          },
          u(1) + u(2) + u(3) + kTime + txt("dev")),
      golden<writeinp>("xdr_write", xdr_write, 3000, fillWrite, u(3) + Bytes{'a', 'b', 'c'} + u(4)),
      golden<writeinp>("xdr_write", xdr_write, 1, fillWrite, u(3) + Bytes{'a', 'b', 'c'}),  // the int from version 2
      golden<onewayrst>(
          "xdr_onewayrst", xdr_onewayrst, 3000, [](onewayrst& r) { r.value = 8; }, u(8)),
      golden<readFileResponse>(
          "xdr_readFileResponse", xdr_readFileResponse, 3000, [](readFileResponse& r) { r.value = -1; }, u(0xFFFFFFFF)),
      golden<timeconfig>(
          "xdr_timeconfig", xdr_timeconfig, 3000,
          [](timeconfig& r) {
            r = {10, 20};
          },
          u(10) + u(20)),
      golden<openFileRequest>(
          "xdr_openFileRequest", xdr_openFileRequest, 3000,
          [](openFileRequest& r) {
            r.name = "a.txt";
            r.mode = 2;
            r.other = "x";
          },
          str("a.txt") + u(2) + str("x")),
      golden<openFileResponse>(
          "xdr_openFileResponse", xdr_openFileResponse, 3000,
          [](openFileResponse& r) { std::memcpy(r.handle, "0123456789abcdef", 16); },
          u(0) + u(16) + Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}),
      golden<full_pth>(
          "xdr_fullpath", xdr_fullpath, 3000,
          [](full_pth& r) {
            r.path_flags = 1;
            fnsblk block;
            block.name_space = 8;
            // Only the first first_count entries travel, each as a whole word: 3 and 0xFFFF here.
            block.first_count = 2;
            block.first_list[0] = 3;
            block.first_list[1] = 0xFFFF;
            block.path_name = "\\dir\\f";
            r.names.push_back(block);
          },
          b(1) + u(1) + u(8) + u(2) + u(3) + u(0xFFFF) + u(0) + str("\\dir\\f")),
      golden<openinp>(
          "xdr_openinp", xdr_openinp, 3000, [](openinp& r) { r.text = path; }, txt("C:\\x") + emptyParms(3000)),
      golden<openinp>(
          "xdr_openinp", xdr_openinp, 2, [](openinp& r) { r.text = path; },
          txt("C:\\x") + u(0) + u(0) + u(0) + kNoTime + txt("")),  // the device options below 3
      golden<openret>(
          "xdr_openret", xdr_openret, 3000,
          [](openret& r) {
            r.status = 6;
            r.text = path;
          },
          u(6) + txt("C:\\x") + emptyParms(3000)),
      golden<synchret>(
          "xdr_synchret", xdr_synchret, 3000,
          [](synchret& r) {
            r.status = -4;
            r.entry = sampleTimedEntry();
          },
          sampleSynch() + u(0xFFFFFFFC)),  // the entry before the int
      golden<commitinp>(
          "xdr_commitinp", xdr_commitinp, 3000,
          [](commitinp& r) {
            r.text = set;
            r.entry = sampleTimedEntry();
          },
          txt("set") + sampleSynch()),
      golden<catgret>(
          "xdr_catgret", xdr_catgret, 3000,
          [](catgret& r) {
            // Two of the sixteen entries are counted, and only those two follow the count.
            r.count = 2;
            r.entries[0] = sampleTimedEntry();
            r.entries[1] = sampleTimedEntry();
          },
          u(2) + sampleSynch() + sampleSynch()),
  };
  for (const GoldenRow& row : rows) {
    // Names the row in a failure message, as all rows share the two checks below.
    SCOPED_TRACE(testing::Message() << row.codec << " at version " << row.version);
    EXPECT_EQ(row.expected, row.encoded());
    // The line above fixes the encoder, so a mismatch only here points to a field the decoder lost
    // or misread.
    EXPECT_EQ(row.expected, row.reencoded());
  }
  // The catalog list holds 16 entries: 17 fails, and a decoded record keeps none.
  auto list = std::make_unique<catgret>();
  // The array ends at index 15, so a count of 17 must be refused, and the decoder must then
  // replace the 17 still in the record with 0.
  list->count = 17;
  bool ok = true;
  encode(xdr_catgret, *list, 3000, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(0, decode(xdr_catgret, u(17) + sampleSynch(), *list, 3000));
  EXPECT_EQ(0, list->count);
}

}  // namespace
