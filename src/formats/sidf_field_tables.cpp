/*
 * Describes in constant data how SIDF structures map to blocks inside a sidf object. A row of
 * kTables joins an id to a function that finds the block, a field list giving wire form, limit,
 * size and offset, and a step list naming field ids in sequence, each with a condition. Steps hold
 * ids and not pointers, so an id used in a step must also stand in the field list of its row. The
 * lookups at the end hand out pointers into these constants, which stay valid for the whole run.
 */
#include "formats/sidf_field_tables.h"

#include <iterator>

#include "formats/sidf.h"

namespace {

// Size and offset come from the member itself, so moving or widening it needs no change here,
// while limit is set by hand. The offset counts from the start of a T, so the list must be paired
// with a row whose target is a T. Because of the cast, a member over 65535 bytes would have its
// size cut without an error.
#define FLD(T, fid, wire, limit, member) \
  { fid, SidfWire::wire, limit, static_cast<std::uint16_t>(sizeof(T::member)), static_cast<std::uint32_t>(offsetof(T, member)) }
// Size 0 and offset 0 show that id 0x01 has no member behind it, and no step list names it. T does
// not appear in the expansion. A field list that starts with this entry belongs to rows whose
// placeholder flag is true, so list and flag have to change together.
#define PLACEHOLDER(T) \
  { 0x01, SidfWire::Number, 2, 0, 0 }

using V = sidf_volhdr_blk;
// Holds the same ids as kVolhdrSteps apart from the placeholder, so a field that is to take part
// in both needs an entry in each. The limits count bytes, as the fixed-width forms show: 1 for
// Byte, 2 for Number16, 16 for Date.
const SidfField kVolhdrFields[] = {
    PLACEHOLDER(V),
    FLD(V, 0x80F101, Number16, 2, f80F101), FLD(V, 0x8052, Number, 4, f8052),
    FLD(V, 0x8062, Number, 4, f8062),       FLD(V, 0x80800E, Number, 4, f80800E),
    FLD(V, 0x808026, Number16, 2, f808026), FLD(V, 0x80F100, Number16, 2, f80F100),
    FLD(V, 0x808012, Number, 4, f808012),   FLD(V, 0x80F201, Number, 4, f80F201),
    FLD(V, 0x80F104, Number16, 2, f80F104), FLD(V, 0x808028, Number, 4, f808028),
    FLD(V, 0x808020, Byte, 1, f808020),     FLD(V, 0x808030, Text, 64, f808030),
    FLD(V, 0x808027, Text, 64, f808027),    FLD(V, 0x808032, Text, 32, f808032),
    FLD(V, 0x8002, Text, 32, f8002),        FLD(V, 0x80F400, Date, 16, f80F400),
    FLD(V, 0x80F401, Date, 16, f80F401),    FLD(V, 0x80F404, Date, 16, f80F404),
};
// The sequence is independent of the field list: 0x808026 is fourth here but sixth there. Sorting
// one list like the other would change the sequence of steps.
const SidfStep kVolhdrSteps[] = {
    {0x80F101, SidfWhen::Always}, {0x8052, SidfWhen::Always},   {0x8062, SidfWhen::Always},
    {0x808026, SidfWhen::Always}, {0x80F400, SidfWhen::Always}, {0x80F401, SidfWhen::Always},
    {0x808030, SidfWhen::Always}, {0x80F100, SidfWhen::Always}, {0x808027, SidfWhen::Always},
    {0x80800E, SidfWhen::Always}, {0x808012, SidfWhen::Always}, {0x808020, SidfWhen::Always},
    {0x808028, SidfWhen::Always}, {0x80F201, SidfWhen::Always}, {0x8002, SidfWhen::Always},
    {0x80F404, SidfWhen::Always}, {0x80F104, SidfWhen::Always}, {0x808032, SidfWhen::Always},
};

// There is no placeholder entry, so the row for this list passes false.
const SidfField kVoltlrFields[] = {FLD(sidf_voltlr_blk, 0x80F402, Date, 16, f80F402)};
const SidfStep kVoltlrSteps[] = {{0x80F402, SidfWhen::Always}};

using FH = fset_hdr;
// Serves two rows, 0x808004 and 0x808035, so a change here affects both kinds of file set header.
// The text limits run from 8 to 128 bytes and are set for each field.
const SidfField kFsethdrFields[] = {
    PLACEHOLDER(FH),
    FLD(FH, 0x8072, Number, 4, f8072),          FLD(FH, 0x80F403, Date, 16, f80F403),
    FLD(FH, 0x808005, Text, 64, f808005),       FLD(FH, 0x80802D, Byte, 1, f80802D),
    FLD(FH, 0x06, Number, 4, f06),              FLD(FH, 0x8009, Number, 4, f8009),
    FLD(FH, 0x02, Text, 32, f02),               FLD(FH, 0x808036, Text, 32, f808036),
    FLD(FH, 0x03, Number, 4, f03),              FLD(FH, 0x04, Text, 32, f04),
    FLD(FH, 0x808038, Number, 4, f808038),      FLD(FH, 0x808023, Text, 32, f808023),
    FLD(FH, 0x808037, Number, 4, f808037),      FLD(FH, 0x808006, Text, 32, f808006),
    FLD(FH, 0x808007, Text, 32, f808007),       FLD(FH, 0x808008, Text, 8, f808008),
    FLD(FH, 0x8062, Number, 4, f8062),          FLD(FH, 0x8002, Text, 32, f8002),
    FLD(FH, 0x80802B, Text, 128, f80802B),      FLD(FH, 0xC00FF201, Number, 4, fC00FF201),
    FLD(FH, 0xC00FF202, Number, 4, fC00FF202),  FLD(FH, 0xC00FF203, Number, 4, fC00FF203),
    FLD(FH, 0xC00FF20C, Number, 4, fC00FF20C),  FLD(FH, 0xC00FF204, Number, 4, fC00FF204),
    FLD(FH, 0xC00FF205, Number, 4, fC00FF205),  FLD(FH, 0xC00FF206, Number, 4, fC00FF206),
    FLD(FH, 0xC00FF207, Number, 4, fC00FF207),  FLD(FH, 0xC00FF208, Number, 4, fC00FF208),
    FLD(FH, 0xC00FF209, Number, 4, fC00FF209),  FLD(FH, 0xC00FF20A, Number, 4, fC00FF20A),
    FLD(FH, 0xC00FF400, Date, 16, fC00FF400),   FLD(FH, 0xC00F40, Byte, 1, fC00F40),
    FLD(FH, 0xC00F00, Text, 13, fC00F00),       FLD(FH, 0xC00F01, Text, 33, fC00F01),
    FLD(FH, 0xC00F8101, Number64, 8, fC00F8101), FLD(FH, 0xC00F8102, Number64, 8, fC00F8102),
};
// Covers the 36 ids of the field list, leaving out only the placeholder.
const SidfStep kFsethdrSteps[] = {
    {0x8072, SidfWhen::Always},     {0x80F403, SidfWhen::Always},   {0x808005, SidfWhen::Always},
    {0x80802D, SidfWhen::Always},   {0x808006, SidfWhen::Always},   {0x808007, SidfWhen::Always},
    {0x808008, SidfWhen::Always},   {0x8009, SidfWhen::Always},     {0x02, SidfWhen::Always},
    {0x808036, SidfWhen::Always},   {0x03, SidfWhen::Always},       {0x04, SidfWhen::Always},
    {0x8002, SidfWhen::Always},     {0x808037, SidfWhen::Always},   {0x808038, SidfWhen::Always},
    {0x808023, SidfWhen::Always},   {0x8062, SidfWhen::Always},     {0x80802B, SidfWhen::Always},
    {0x06, SidfWhen::Always},       {0xC00FF201, SidfWhen::Always}, {0xC00FF202, SidfWhen::Always},
    {0xC00FF203, SidfWhen::Always}, {0xC00FF20C, SidfWhen::Always}, {0xC00FF204, SidfWhen::Always},
    {0xC00FF205, SidfWhen::Always}, {0xC00FF206, SidfWhen::Always}, {0xC00FF207, SidfWhen::Always},
    {0xC00FF208, SidfWhen::Always}, {0xC00FF209, SidfWhen::Always}, {0xC00FF20A, SidfWhen::Always},
    {0xC00FF400, SidfWhen::Always}, {0xC00F40, SidfWhen::Always},   {0xC00F00, SidfWhen::Always},
    {0xC00F01, SidfWhen::Always},   {0xC00F8101, SidfWhen::Always}, {0xC00F8102, SidfWhen::Always},
};

using FT = sidf_fsettlr_blk;
// 0x02 may take 32000 bytes here but only 32 in the file set header, so a field has to be looked
// up in its own table and not by id alone. The size of f02 is kept in 16 bits, which bounds how
// far that member can be enlarged.
const SidfField kFsettlrFields[] = {
    PLACEHOLDER(FT),
    FLD(FT, 0x80802A, Number, 4, f80802A), FLD(FT, 0x808029, Number, 4, f808029),
    FLD(FT, 0x808039, Number, 4, f808039), FLD(FT, 0x8072, Number, 4, f8072),
    FLD(FT, 0x8009, Number, 4, f8009),     FLD(FT, 0x03, Number, 4, f03),
    FLD(FT, 0x808038, Number, 4, f808038), FLD(FT, 0x808037, Number, 4, f808037),
    FLD(FT, 0x808005, Text, 64, f808005),  FLD(FT, 0x02, Text, 32000, f02),
    FLD(FT, 0x04, Text, 32, f04),          FLD(FT, 0x808023, Text, 32, f808023),
    FLD(FT, 0x808006, Text, 32, f808006),  FLD(FT, 0x808007, Text, 32, f808007),
    FLD(FT, 0x808008, Text, 8, f808008),   FLD(FT, 0x80F403, Date, 16, f80F403),
};
// Starts with the three ids that occur in no other list, 0x808039, 0x808029 and 0x80802A, before
// those shared with the file set header.
const SidfStep kFsettlrSteps[] = {
    {0x808039, SidfWhen::Always}, {0x808029, SidfWhen::Always}, {0x80802A, SidfWhen::Always},
    {0x8072, SidfWhen::Always},   {0x80F403, SidfWhen::Always}, {0x808005, SidfWhen::Always},
    {0x808006, SidfWhen::Always}, {0x808007, SidfWhen::Always}, {0x808008, SidfWhen::Always},
    {0x8009, SidfWhen::Always},   {0x02, SidfWhen::Always},     {0x03, SidfWhen::Always},
    {0x04, SidfWhen::Always},     {0x808037, SidfWhen::Always}, {0x808038, SidfWhen::Always},
    {0x808023, SidfWhen::Always},
};

using BH = sidf_buffhdr_blk;
// Knows more ids than the step list uses. 0x08, 0x8009, 0x03, 0x80F100 and the text and date
// fields can be looked up but have no step.
const SidfField kBuffhdrFields[] = {
    PLACEHOLDER(BH),
    FLD(BH, 0x60, Byte, 1, f60),              FLD(BH, 0x06, Number, 4, f06),
    FLD(BH, 0x8000, Number, 4, f8000),        FLD(BH, 0x07, Number, 4, f07),
    FLD(BH, 0x08, Number, 4, f08),            FLD(BH, 0x8008, Number, 4, f8008),
    FLD(BH, 0x8072, Number, 4, f8072),        FLD(BH, 0x8009, Number, 4, f8009),
    FLD(BH, 0x03, Number, 4, f03),            FLD(BH, 0x80F100, Number16, 2, f80F100),
    FLD(BH, 0x808005, Text, 64, f808005),     FLD(BH, 0x808006, Text, 32, f808006),
    FLD(BH, 0x808007, Text, 32, f808007),     FLD(BH, 0x808008, Text, 8, f808008),
    FLD(BH, 0x02, Text, 32, f02),             FLD(BH, 0x808036, Text, 32, f808036),
    FLD(BH, 0x04, Text, 32, f04),             FLD(BH, 0x808030, Text, 64, f808030),
    FLD(BH, 0x80F403, Date, 16, f80F403),     FLD(BH, 0x80F400, Date, 16, f80F400),
};
// Two of the six steps are conditional, 0x8008 under AllOnes and 0x8000 under Zero16. Adding a
// step for one of the other known ids needs no new field entry.
const SidfStep kBuffhdrSteps[] = {
    {0x8008, SidfWhen::AllOnes}, {0x60, SidfWhen::Always},   {0x06, SidfWhen::Always},
    {0x07, SidfWhen::Always},    {0x8000, SidfWhen::Zero16}, {0x8072, SidfWhen::Always},
};

using OH = sidf_objhdr_blk;
// One list for two rows. Directory and file headers sit in separate members, dirhdr and filhdr,
// but the offsets are those of sidf_objhdr_blk, so both members must have that layout.
const SidfField kObjhdrFields[] = {FLD(OH, 0x29, Number16, 2, f29), FLD(OH, 0xC00FF211, Number, 4, fC00FF211)};
const SidfStep kObjhdrSteps[] = {{0x29, SidfWhen::Always}, {0xC00FF211, SidfWhen::NonZero}};

using OT = sidf_objtlr_blk;
// As a macro, this text can be the whole of one array and the front of another: the directory
// trailer uses the twelve entries alone, the file trailer appends one more. It ends without a
// comma, so whoever appends has to supply it.
#define TRAILER_FIELDS                                                                                      \
  FLD(OT, 0xC00F42, Number, 4, fC00F42), FLD(OT, 0xC00F4A, Number, 4, fC00F4A),                             \
      FLD(OT, 0xC00F52, Number, 4, fC00F52), FLD(OT, 0xC00F5A, Number, 4, fC00F5A),                         \
      FLD(OT, 0xC00F62, Number, 4, fC00F62), FLD(OT, 0xC00F6A, Number, 4, fC00F6A),                         \
      FLD(OT, 0xC00F72, Number, 4, fC00F72), FLD(OT, 0xC00FF20E, Number, 4, fC00FF20E),                     \
      FLD(OT, 0xC00FF20D, Number, 4, fC00FF20D), FLD(OT, 0xC00FF20F, Number, 4, fC00FF20F),                 \
      FLD(OT, 0xC00FF210, Number, 4, fC00FF210), FLD(OT, 0xC00FF20B, Number, 4, fC00FF20B)
// Names the same twelve ids as TRAILER_FIELDS, but with 0xC00F72 after 0xC00FF210 and not next to
// 0xC00F6A. An id added here reaches both trailers and needs its field entry in the other macro.
#define TRAILER_STEPS                                                                                       \
  {0xC00F42, SidfWhen::Always}, {0xC00F4A, SidfWhen::Always}, {0xC00F52, SidfWhen::Always},                 \
      {0xC00F5A, SidfWhen::Always}, {0xC00F62, SidfWhen::Always}, {0xC00F6A, SidfWhen::Always},             \
      {0xC00FF20E, SidfWhen::Always}, {0xC00FF20D, SidfWhen::Always}, {0xC00FF20F, SidfWhen::Always},       \
      {0xC00FF210, SidfWhen::Always}, {0xC00F72, SidfWhen::Always}, {0xC00FF20B, SidfWhen::Always}
const SidfField kDirtlrFields[] = {TRAILER_FIELDS};
const SidfStep kDirtlrSteps[] = {TRAILER_STEPS};
// The added 0xC00FF212 is therefore found in file trailers but not in directory trailers, although
// both lists take their offsets from the same struct.
const SidfField kFiltlrFields[] = {TRAILER_FIELDS, FLD(OT, 0xC00FF212, Number, 4, fC00FF212)};
// The added step is the only one of the thirteen with a condition other than Always.
const SidfStep kFiltlrSteps[] = {TRAILER_STEPS, {0xC00FF212, SidfWhen::NonZero}};

using SH = sidf_strmhdr_blk;
// 0x61 and 0xC00F05 both lead to the sequence member, with limits of 2 and 4 bytes. block_sizes
// may take 64 bytes, which is 32 entries of 16 bits, one for each bit of a 32-bit block_map;
// adjustStreamLength relies on that pairing. 0x1B, 0x800A and 0x800B are known here but have no
// step.
const SidfField kStrmhdrFields[] = {
    FLD(SH, 0x2B, Number16, 2, stream_type),     FLD(SH, 0x2C, Number16, 2, stream_format),
    FLD(SH, 0x61, Number, 2, sequence),          FLD(SH, 0xC00F05, Number, 4, sequence),
    FLD(SH, 0xC00F7A, Number, 4, attributes),    FLD(SH, 0x8005, Byte, 1, compression),
    FLD(SH, 0x20, Number, 4, stream_size),       FLD(SH, 0x8006, Number, 4, expanded_size),
    FLD(SH, 0xC00F04, Number, 4, original_size), FLD(SH, 0x24, Number16, 2, block_size),
    FLD(SH, 0x25, Number, 4, block_map),         FLD(SH, 0xC00F03, List16, 64, block_sizes),
    FLD(SH, 0x1B, Number, 4, key),               FLD(SH, 0x800A, Number, 4, dst),
    FLD(SH, 0x800B, Number, 4, dsz),             FLD(SH, 0x1F, Text, 256, stream_name),
    FLD(SH, 0xC00F02, Number64, 8, stream_length), FLD(SH, 0xC00F06, Number64, 8, sul),
};
// Two steps name the sequence member under different conditions: ShortSequence goes with the
// two-byte id, LongSequence with the four-byte one. Four more carry a First condition, 0xC00F02,
// 0xC00F7A, 0x1F and 0xC00F06, so stream_length is among the conditional fields while the sizes
// and the block map are under Always.
const SidfStep kStrmhdrSteps[] = {
    {0x2B, SidfWhen::Always},          {0x2C, SidfWhen::Always},          {0x61, SidfWhen::ShortSequence},
    {0xC00F05, SidfWhen::LongSequence}, {0xC00F02, SidfWhen::FirstSequence}, {0xC00F7A, SidfWhen::FirstSequence},
    {0x1F, SidfWhen::FirstNonEmpty},   {0xC00F06, SidfWhen::FirstSequence}, {0x20, SidfWhen::Always},
    {0x8005, SidfWhen::Always},        {0x8006, SidfWhen::Always},        {0xC00F04, SidfWhen::Always},
    {0x24, SidfWhen::Always},          {0x25, SidfWhen::Always},          {0xC00F03, SidfWhen::BlockSizes},
};

// Written out without FLD. The first two entries are four-byte numbers at offsets 0 and 4 of smt,
// so the first eight bytes of that struct must keep their layout. The two text entries have size 0
// and offset 0 and so point at no member; only their wire kind tells them apart from ordinary
// fields.
const SidfField kStrmtlrFields[] = {
    {0x21, SidfWire::Number, 4, 4, 0},
    {0x22, SidfWire::Number, 4, 4, 4},
    {0xC00F8103, SidfWire::HashText, 0xFFFF, 0, 0},
    {0xC00F8104, SidfWire::SecondText, 0xFFFF, 0, 0},
};
// 0x21 has a field entry but no step. The two text ids depend on NonZero.
const SidfStep kStrmtlrSteps[] = {
    {0x22, SidfWhen::Always}, {0xC00F8103, SidfWhen::NonZero}, {0xC00F8104, SidfWhen::NonZero}};

const SidfField kReqtlrFields[] = {FLD(sidf_reqtlr_blk, 0x800C, Number64, 8, f800C)};
const SidfStep kReqtlrSteps[] = {{0x800C, SidfWhen::Always}};

using FA = sidf_fatchar_blk;
// 0x8342 has a member of its own here, while the NFS and AS/400 lists map the same id onto a size
// member shared with 0x8552.
const SidfField kFatFields[] = {PLACEHOLDER(FA), FLD(FA, 0x83F400, Date, 16, f83F400),
                                FLD(FA, 0x8340, Byte, 1, f8340), FLD(FA, 0x8342, Number, 4, f8342)};
const SidfStep kFatSteps[] = {{0x8340, SidfWhen::Always}, {0x8342, SidfWhen::Always}, {0x83F400, SidfWhen::Always}};

using W = sidf_win32char_blk;
// 0x8542 and 0x8552 also occur in the NWFS, NFS and AS/400 lists, with offsets into other structs,
// so an entry found here must not be applied to those blocks.
const SidfField kWin32Fields[] = {
    PLACEHOLDER(W),
    FLD(W, 0x8562, Number, 4, f8562),   FLD(W, 0x8542, Number, 4, f8542),   FLD(W, 0x8552, Number, 4, f8552),
    FLD(W, 0x8501, Text, 14, f8501),    FLD(W, 0x85F400, Date, 16, f85F400), FLD(W, 0x85F401, Date, 16, f85F401),
    FLD(W, 0x85F402, Date, 16, f85F402),
};
// The same seven ids as the field list, with the text field 0x8501 moved to the end.
const SidfStep kWin32Steps[] = {
    {0x8562, SidfWhen::Always},   {0x8552, SidfWhen::Always},   {0x8542, SidfWhen::Always},
    {0x85F400, SidfWhen::Always}, {0x85F401, SidfWhen::Always}, {0x85F402, SidfWhen::Always},
    {0x8501, SidfWhen::Always},
};

using HP = sidf_hpfschar_blk;
const SidfField kHpfsFields[] = {
    PLACEHOLDER(HP),
    FLD(HP, 0x8440, Byte, 1, f8440),      FLD(HP, 0x8442, Number, 4, f8442),    FLD(HP, 0x8452, Number, 4, f8452),
    FLD(HP, 0x84F400, Date, 16, f84F400), FLD(HP, 0x84F401, Date, 16, f84F401), FLD(HP, 0x84F402, Date, 16, f84F402),
};
const SidfStep kHpfsSteps[] = {
    {0x8440, SidfWhen::Always},   {0x8442, SidfWhen::Always},   {0x8452, SidfWhen::Always},
    {0x84F400, SidfWhen::Always}, {0x84F401, SidfWhen::Always}, {0x84F402, SidfWhen::Always},
};

using NW = sidf_nwfschar_blk;
// 0x8552 and 0x814A both lead to f8552, so two ids share one member. Renaming or resizing it
// touches both entries.
const SidfField kNwfsFields[] = {
    PLACEHOLDER(NW),
    FLD(NW, 0x8142, Number, 4, f8142),    FLD(NW, 0x8552, Number, 4, f8552),    FLD(NW, 0x814A, Number, 4, f8552),
    FLD(NW, 0x8542, Number, 4, f8542),    FLD(NW, 0x8151, Number16, 2, f8151),  FLD(NW, 0x8159, Number16, 2, f8159),
    FLD(NW, 0x8162, Number, 4, f8162),    FLD(NW, 0x816A, Number, 4, f816A),    FLD(NW, 0x8172, Number, 4, f8172),
    FLD(NW, 0x8179, Number16, 2, f8179),  FLD(NW, 0x8101, Byte, 1, f8101),      FLD(NW, 0x8119, Text, 256, f8119),
    FLD(NW, 0x8120, Text, 256, f8120),    FLD(NW, 0x8117, Text, 256, f8117),    FLD(NW, 0x81F400, Date, 16, f81F400),
    FLD(NW, 0x81F402, Date, 16, f81F402), FLD(NW, 0x81F401, Date, 16, f81F401), FLD(NW, 0x81F404, Date, 16, f81F404),
};
// 0x8552 and 0x8542 depend on NewNetWare, 0x814A on OldNetWare. The old condition covers f8552
// alone; f8542 has no step under it.
const SidfStep kNwfsSteps[] = {
    {0x8142, SidfWhen::Always},     {0x81F400, SidfWhen::Always},   {0x8552, SidfWhen::NewNetWare},
    {0x8542, SidfWhen::NewNetWare}, {0x814A, SidfWhen::OldNetWare}, {0x8151, SidfWhen::Always},
    {0x8159, SidfWhen::Always},     {0x81F402, SidfWhen::Always},   {0x81F401, SidfWhen::Always},
    {0x81F404, SidfWhen::Always},   {0x8162, SidfWhen::Always},     {0x816A, SidfWhen::Always},
    {0x8172, SidfWhen::Always},     {0x8179, SidfWhen::Always},     {0x8101, SidfWhen::Always},
    {0x8119, SidfWhen::Always},     {0x8120, SidfWhen::Always},     {0x8117, SidfWhen::Always},
};

// low stands for the one member whose name differs between the two structs, nfs_size_low in one
// and size_low in the other. It is used twice, because 0x8552 and 0x8342 both lead to it. The
// other members are named directly, so a struct that lacks one of them does not compile with this
// macro.
#define NFS_FIELDS(T, low)                                                                                    \
  PLACEHOLDER(T), FLD(T, 0x80F203, Number, 4, f80F203), FLD(T, 0x80F204, Number, 4, f80F204),                \
      FLD(T, 0x80F206, Number, 4, f80F206), FLD(T, 0x80F209, Number, 4, f80F209),                             \
      FLD(T, 0x80F210, Number, 4, f80F210), FLD(T, 0x8542, Number, 4, f8542), FLD(T, 0x8552, Number, 4, low), \
      FLD(T, 0x8342, Number, 4, low), FLD(T, 0x44, Date, 16, f44), FLD(T, 0x74, Date, 16, f74)
// 0x8342 has no step, so in this sequence the low size member goes with 0x8552 alone.
#define NFS_STEPS                                                                                             \
  {0x80F203, SidfWhen::Always}, {0x80F206, SidfWhen::Always}, {0x8542, SidfWhen::Always},                     \
      {0x8552, SidfWhen::Always}, {0x80F204, SidfWhen::Always}, {0x80F209, SidfWhen::Always},                 \
      {0x80F210, SidfWhen::Always}, {0x44, SidfWhen::Always}, {0x74, SidfWhen::Always}
const SidfField kNfsFields[] = {NFS_FIELDS(sidf_nfschar_blk, nfs_size_low)};
const SidfStep kNfsSteps[] = {NFS_STEPS};
// The offsets are worked out afresh for sidf_as400char_blk, so the two structs need the same
// member names but not the same layout.
const SidfField kAs400Fields[] = {NFS_FIELDS(sidf_as400char_blk, size_low),
                                  FLD(sidf_as400char_blk, 0x8640, Number16, 2, f8640)};
const SidfStep kAs400Steps[] = {NFS_STEPS, {0x8640, SidfWhen::NarrowWord}};

// The lambda captures nothing and gets the sidf object as an argument, so one constant row serves
// any number of coders. It returns void*, so the compiler does not notice a member paired with the
// field list of another struct. std::size keeps the counts in step with the arrays but does not
// accept a null list, so a structure without fields needs a row written out by hand.
#define TABLE(fid, closing, name, placeholder, member, fields, steps)                                 \
  {                                                                                                   \
    fid, closing, name, placeholder, [](sidf& s) -> void* { return &s.member; }, sizeof(sidf::member), \
        fields, std::size(fields), steps, std::size(steps)                                            \
  }

// The fids are distinct, and closing repeats the fid except in the AS/400 row, which is found by
// 0x8600 and has 0x13 as closing, the fid of the NFS row. The stream trailer is written out
// because its size is 0 and not sizeof, so clearing or copying smt by that size would do nothing.
// The request header has neither fields nor steps; its null lists go with counts of 0. Both file
// set headers share the fsethdr member, so they cannot be held side by side in one sidf object.
const SidfTable kTables[] = {
    TABLE(0x808000, 0x808000, "SIDF_VOLUME_HEADER", true, vol, kVolhdrFields, kVolhdrSteps),
    TABLE(0x808003, 0x808003, "SIDF_VOLUME_TRAILER", false, voltlr, kVoltlrFields, kVoltlrSteps),
    TABLE(0x808004, 0x808004, "SIDF_FILE_SET_HEADER", true, fsethdr, kFsethdrFields, kFsethdrSteps),
    TABLE(0x808035, 0x808035, "SIDF_FILE_SET_HEADER", true, fsethdr, kFsethdrFields, kFsethdrSteps),
    TABLE(0x808009, 0x808009, "SIDF_FILE_SET_TRAILER", true, fsettlr, kFsettlrFields, kFsettlrSteps),
    TABLE(0x05, 0x05, "SIDF_BUFFER_HEADER", true, buffhdr, kBuffhdrFields, kBuffhdrSteps),
    TABLE(0x0C, 0x0C, "SIDF_SOURCE_DIRECTORY_HEADER", false, dirhdr, kObjhdrFields, kObjhdrSteps),
    TABLE(0x0D, 0x0D, "SIDF_SOURCE_DIRECTORY_TRAILER", false, dirtlr, kDirtlrFields, kDirtlrSteps),
    TABLE(0x0E, 0x0E, "SIDF_SOURCE_FILE_HEADER", false, filhdr, kObjhdrFields, kObjhdrSteps),
    TABLE(0x0F, 0x0F, "SIDF_SOURCE_FILE_TRAILER", false, filtlr, kFiltlrFields, kFiltlrSteps),
    TABLE(0x1D, 0x1D, "SIDF_STREAM_HEADER", false, smh, kStrmhdrFields, kStrmhdrSteps),
    {0x1E, 0x1E, "SIDF_STREAM_TRAILER", false, [](sidf& s) -> void* { return &s.smt; }, 0, kStrmtlrFields,
     std::size(kStrmtlrFields), kStrmtlrSteps, std::size(kStrmtlrSteps)},
    {0x2F, 0x2F, "SIDF_REQUEST_HEADER", false, [](sidf& s) -> void* { return &s.reqhdr; }, 1, nullptr, 0, nullptr,
     0},
    TABLE(0x30, 0x30, "SIDF_REQUEST_TRAILER", false, reqtlr, kReqtlrFields, kReqtlrSteps),
    TABLE(0x13, 0x13, "SIDF_CHARACTERISTICS", true, nfs, kNfsFields, kNfsSteps),
    TABLE(0x8600, 0x13, "SIDF_CHARACTERISTICS", true, as400, kAs400Fields, kAs400Steps),
    TABLE(0x8100, 0x8100, "SIDF_NWFS_CHAR", true, nwfs, kNwfsFields, kNwfsSteps),
    TABLE(0x8300, 0x8300, "SIDF_FAT_CHAR", true, fat, kFatFields, kFatSteps),
    TABLE(0x8400, 0x8400, "SIDF_HPFS_CHAR", true, hpfs, kHpfsFields, kHpfsSteps),
    TABLE(0x8500, 0x8500, "SIDF_WIN32_CHAR", true, win32, kWin32Fields, kWin32Steps),
};

}  // namespace

// Compares fid and not closing, so 0x13 gives the NFS row and the AS/400 row is reached only
// through 0x8600. The result is null for an id without a row, 0x10 among them.
const SidfTable* sidf_find_table(std::uint32_t fid) {
  for (const SidfTable& table : kTables) {
    if (table.fid == fid) return &table;
  }
  return nullptr;
}

// 0x10 has a name but no table, so getting a name does not mean that sidf_find_table succeeds. An
// unknown id gives null, which must be checked before printing. Names are not unique either:
// 0x808004 and 0x808035 share one, as do 0x13 and 0x8600, so a name cannot be turned back into an
// id.
const char* sidf_table_name(std::uint32_t fid) {
  if (fid == 0x10) return "SIDF_FULL_PATHS";
  const SidfTable* table = sidf_find_table(fid);
  return table ? table->name : nullptr;
}

// Looks only in the given table, since an id can have another limit or member elsewhere. In a
// table with a placeholder, 0x01 is found too, as an entry of size 0, so a hit does not prove that
// there is a member to store into. With a fieldCount of 0 the loop does not run and the null list
// of the request header is not touched.
const SidfField* sidf_find_field(const SidfTable& table, std::uint32_t fid) {
  for (std::size_t i = 0; i < table.fieldCount; ++i) {
    if (table.fields[i].fid == fid) return &table.fields[i];
  }
  return nullptr;
}
