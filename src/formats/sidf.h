#pragma once
// The SIDF coder: a family of sidf_ functions over one state record that
// code and decode the field tables of a SIDF stream (volume, file set,
// buffer, directory, file, characteristics, full paths, stream and request
// headers and trailers) in caller buffers. A field is a FID (1 to 4 bytes,
// most significant first), a size unless the FID implies it, and the data
// (numbers least significant first). Results: 1 done, 0 buffer used up or
// data incomplete, -1 error. A table that does not fit is continued in the
// next buffer.

#include <cstdint>
#include <memory>
#include <string>

#include "formats/full_pth.h"
#include "foundation/iso_time.h"

struct crc;

// Table blocks: the in-memory form of each table. Members named fXXXX carry
// the field of FID 0xXXXX; nc_ members no field codes.
struct sidf_volhdr_blk {
  std::uint16_t f80F101;
  std::uint32_t f8052;
  std::uint32_t f8062;
  std::uint32_t f80800E;
  std::uint16_t f808026;
  std::uint16_t f80F100;
  std::uint32_t f808012;
  std::uint32_t f80F201;
  std::uint16_t nc_word;
  std::uint16_t f80F104;
  std::uint32_t f808028;
  std::uint8_t f808020;
  char f808030[64];
  char f808027[64];
  char f808032[32];
  char f8002[32];
  std::uint8_t nc_more[64];
  isotime f80F400;
  isotime f80F401;
  isotime f80F404;
};

struct sidf_voltlr_blk {
  isotime f80F402;
};

struct fset_hdr {
  std::uint32_t nc_first;
  std::uint32_t nc_second;
  std::uint32_t f8072;
  isotime f80F403;
  char f808005[64];
  std::uint8_t f80802D;
  std::uint32_t f06;
  std::uint32_t f8009;
  char f02[32];
  char f808036[32];
  std::uint32_t f03;
  char f04[32];
  std::uint32_t f808038;
  char f808023[32];
  std::uint32_t f808037;
  char f808006[32];
  char f808007[32];
  char f808008[8];  // the client's version text
  std::uint32_t f8062;  // version number; NetWare sizes take two words from 0x50000
  char f8002[32];
  char f80802B[128];
  std::uint32_t fC00FF201;
  std::uint32_t fC00FF202;  // not 0: gaps in stream sequence numbers allowed
  std::uint32_t fC00FF203;
  std::uint32_t fC00FF20C;
  std::uint32_t fC00FF204;
  std::uint32_t fC00FF205;
  std::uint32_t fC00FF206;
  std::uint32_t fC00FF207;
  std::uint32_t fC00FF208;
  std::uint32_t fC00FF209;
  std::uint32_t fC00FF20A;  // bit 0x100000: skip the file CRC check
  isotime fC00FF400;
  std::uint8_t fC00F40;
  char fC00F00[13];
  char fC00F01[34];
  std::uint64_t fC00F8101;
  std::uint64_t fC00F8102;
};

struct sidf_fsettlr_blk {
  std::uint32_t f80802A;
  std::uint32_t f808029;
  std::uint32_t f808039;
  std::uint32_t f8072;
  std::uint32_t f8009;
  std::uint32_t f03;
  std::uint32_t f808038;
  std::uint32_t f808037;
  char f808005[64];
  char f02[32000];
  char f04[32];
  char f808023[32];
  char f808006[32];
  char f808007[32];
  char f808008[8];
  isotime f80F403;
};

struct sidf_buffhdr_blk {
  std::uint8_t f60;
  std::uint32_t f06;
  std::uint32_t f8000;
  std::uint32_t f07;  // buffer number, one more after each header written
  std::uint32_t f08;
  std::uint32_t f8008;
  std::uint32_t f8072;
  std::uint32_t f8009;
  std::uint32_t f03;
  std::uint8_t nc_first[12];
  std::uint16_t f80F100;
  std::uint8_t nc_second[6];
  char f808005[64];
  char f808006[32];
  char f808007[32];
  char f808008[8];
  char f02[32];
  char f808036[32];
  char f04[32];
  std::uint8_t nc_third[32];
  char f808030[64];
  isotime f80F403;
  isotime f80F400;
};

// Directory and file headers.
struct sidf_objhdr_blk {
  std::uint16_t f29;
  std::uint32_t fC00FF211;
};

// Directory and file trailers; only the file trailer codes the deferred flag.
struct sidf_objtlr_blk {
  std::uint32_t fC00F42;
  std::uint32_t fC00F4A;
  std::uint32_t fC00F52;
  std::uint8_t nc_first[28];
  std::uint32_t fC00F5A;
  std::uint32_t fC00F62;
  std::uint32_t fC00F6A;
  std::uint32_t fC00F72;
  std::uint32_t fC00FF20E;
  std::uint32_t fC00FF20D;
  std::uint32_t fC00FF20F;
  std::uint32_t fC00FF210;
  std::uint32_t nc_word;
  std::uint32_t fC00FF20B;  // the file CRC
  std::uint32_t fC00FF212;  // 1: the file's data was deferred
};

struct sidf_fatchar_blk {
  isotime f83F400;  // modification time
  std::uint8_t f8340;  // attribute byte
  std::uint32_t f8342;  // size, low word
};

struct sidf_win32char_blk {
  std::uint32_t f8562;  // attributes
  std::uint32_t f8542;  // size, high word
  std::uint32_t f8552;  // size, low word
  std::uint32_t short_name_length;
  char f8501[16];  // short name
  isotime f85F400;  // creation
  isotime f85F401;  // last access
  isotime f85F402;  // last write
};

struct sidf_hpfschar_blk {
  std::uint8_t f8440;
  std::uint32_t f8442;
  std::uint32_t f8452;
  isotime f84F400;
  isotime f84F401;
  isotime f84F402;
};

struct sidf_nwfschar_blk {
  std::uint32_t f8142;  // attributes
  std::uint32_t f8552;  // size, low word (0x814A before version 0x50000)
  std::uint32_t f8542;  // size, high word
  std::uint16_t f8151;
  std::uint16_t f8159;
  std::uint32_t f8162;
  std::uint32_t f816A;
  std::uint32_t f8172;
  std::uint16_t f8179;
  std::uint8_t f8101;
  char f8119[256];
  char f8120[256];
  char f8117[256];
  isotime f81F400;
  isotime f81F402;
  isotime f81F401;
  isotime f81F404;
};

struct sidf_nfschar_blk {
  std::uint32_t f80F203;  // mode
  std::uint32_t f80F204;
  std::uint32_t f80F206;
  std::uint8_t nc_first[16];
  std::uint32_t f80F209;
  std::uint8_t nc_second[8];
  std::uint32_t f80F210;
  std::uint8_t nc_third[4];
  std::uint32_t f8542;  // size, high word
  std::uint32_t nfs_size_low;
  std::uint8_t nc_fourth[16];
  isotime f44;
  isotime f74;  // modification time
};

struct sidf_as400char_blk {
  std::uint32_t f80F203;
  std::uint32_t f80F204;
  std::uint32_t f80F206;
  std::uint8_t nc_first[16];
  std::uint32_t f80F209;
  std::uint8_t nc_second[8];
  std::uint32_t f80F210;
  std::uint8_t nc_third[4];
  std::uint32_t f8542;
  std::uint32_t size_low;
  std::uint16_t f8640;
  std::uint8_t nc_fourth[18];
  isotime f44;
  isotime f74;
};

struct sidf_strmhdr_blk {
  std::uint16_t stream_type;
  std::uint16_t stream_format;
  std::uint32_t sequence;  // 1 for a stream's first header
  std::uint32_t attributes;
  std::uint8_t compression;
  std::uint32_t stream_size;  // raw bytes after the header
  std::uint32_t expanded_size;
  std::uint32_t original_size;
  std::uint16_t block_size;
  std::uint32_t block_map;
  std::uint16_t block_sizes[32];
  std::uint32_t key;
  std::uint32_t dst;
  std::uint32_t dsz;
  char stream_name[256];
  std::uint64_t stream_length;
  std::uint64_t sul;
  std::uint8_t nc_tail[32];
};

struct sidf_strmtlr_blk {
  std::uint32_t f21 = 0;
  std::uint32_t stream_crc = 0;
  std::string hash_text;
  std::string second_text;
};

struct sidf_reqtlr_blk {
  std::uint64_t f800C;
};

// Copies `size` bytes of data at the coder's position.
typedef void (*sidf_data_writer)(struct sidf* state, const void* data, std::uint32_t size);
void sidf_copy_data(struct sidf* state, const void* data, std::uint32_t size);

// Where the coding of a table stands; saved whole to code another table
// in between (sidf_save_tbl_state).
struct sidf_table_state {
  std::uint32_t resume_limit = 0;  // bytes of a cut table already in the previous buffer
  std::uint32_t table_in_progress = 0;  // FID of a table whose reading stopped; 0 none
  std::uint32_t table_bytes = 0;
  std::uint32_t table_crc = 0;  // running CRC, or the CRC read from the closing field
  std::uint32_t read_crc = 0;   // folds the bytes of every FID read
  std::uint16_t placeholder = 0;
  unsigned char* placeholder_position = nullptr;
};

// The coder's control words: what sidf::reset clears.
struct sidf_control {
  sidf_table_state saved_tbl;
  unsigned char* saved_position = nullptr;
  std::uint32_t saved_available = 0;
  std::int32_t buffer_saved = 0;
  std::int32_t table_saved = 0;
  sidf_table_state tbl;
  unsigned char* position = nullptr;
  std::uint32_t available = 0;
  std::uint32_t reserved_first = 0;
  std::uint32_t fileset_headers = 0;  // written since the last reset
  std::uint32_t reserved_second = 0;
  std::uint8_t value_in_length = 0;
};

// The data blocks of the tables, each the last decoded content of its kind.
struct sidf_blocks {
  sidf_volhdr_blk vol;
  sidf_voltlr_blk voltlr;
  fset_hdr fsethdr;
  sidf_fsettlr_blk fsettlr;
  sidf_buffhdr_blk buffhdr;
  sidf_objhdr_blk dirhdr;
  sidf_objtlr_blk dirtlr;
  sidf_objhdr_blk filhdr;
  sidf_objtlr_blk filtlr;
  sidf_fatchar_blk fat;
  sidf_win32char_blk win32;
  sidf_hpfschar_blk hpfs;
  sidf_nwfschar_blk nwfs;
  std::uint8_t nc_block[240];
  std::uint8_t nc_small[20];
  sidf_nfschar_blk nfs;
  sidf_as400char_blk as400;
  sidf_strmhdr_blk smh;
  sidf_strmtlr_blk smt;
  std::uint8_t reqhdr;
  sidf_reqtlr_blk reqtlr;
};

struct sidf : sidf_control, sidf_blocks {
  sidf();
  sidf(const sidf& other);
  sidf& operator=(const sidf& other);
  ~sidf();
  // Clears the control words; the calculator and the blocks stay.
  void reset();

  // Shared by copies and released by the last of them, so an assignment
  // from a fresh record leaves a working calculator.
  std::shared_ptr<struct crc> crc;
  std::shared_ptr<void> fheader;  // attribute header, attached with hdr_destroy as its deleter

  full_pth flp;
  std::shared_ptr<void> buffer;  // byte buffer, attached with buf_remove as its deleter
  std::uint32_t buffer_word = 0;
};

// Both arguments are ignored; null when memory runs out.
sidf* sidf_create(int unused, bool unused_flag);
int sidf_destroy(sidf* state);
int sidf_reset(sidf* state);
int sidf_set_buffer(sidf* state, void* data, std::uint32_t length);
void sidf_save_buf_state(sidf* state);
void sidf_load_buf_state(sidf* state);
void sidf_cancel_buf_state(sidf* state);
void sidf_save_tbl_state(sidf* state);
void sidf_load_tbl_state(sidf* state);
void sidf_cancel_tbl_state(sidf* state);

int sidf_getfid(sidf* state, std::uint32_t* fid, std::uint32_t* length);
// Raises "Invalid sidf data. Unexpected FID length." for length bytes 0x84 to 0xBF.
int sidf_getsize(sidf* state, std::uint32_t fid, std::uint32_t* size);
int sidf_putfid(sidf* state, std::uint32_t fid, sidf_data_writer writer, std::uint32_t size, const void* data);
// The data size a FID implies, 0 when it is followed by a length.
std::uint32_t sidf_implied_size(std::uint32_t fid);

int sidf_put_fldtbl(sidf* state, std::uint32_t fid, std::uint32_t* count);
int sidf_get_fldtbl(sidf* state, std::uint32_t* fid, std::uint32_t* count);
int sidf_put_stream(sidf* state, const void* data, std::uint32_t length, std::uint32_t* count);
int sidf_get_stream(sidf* state, void* destination, std::uint32_t length, std::uint32_t* count);

// Not supported: -1.
int sidf_put_filehdr(sidf* state, std::uint32_t* count);
int sidf_put_fileinf(sidf* state, std::uint32_t* count);
int sidf_get_filehdr(sidf* state, std::uint32_t* count);
int sidf_get_fileinf(sidf* state, std::uint32_t* count);

// The table writers and readers; callers use the two dispatchers.
#define SIDF_TABLE_CODER(name)                          \
  int sidf_put_##name(sidf* state, std::uint32_t* count); \
  int sidf_get_##name(sidf* state, std::uint32_t* count);
SIDF_TABLE_CODER(volhdr)
SIDF_TABLE_CODER(voltlr)
SIDF_TABLE_CODER(fsethdr)
SIDF_TABLE_CODER(fsettlr)
SIDF_TABLE_CODER(buffhdr)
SIDF_TABLE_CODER(sdirhdr)
SIDF_TABLE_CODER(sdirtlr)
SIDF_TABLE_CODER(sfilhdr)
SIDF_TABLE_CODER(sfiltlr)
SIDF_TABLE_CODER(fullpth)
SIDF_TABLE_CODER(strmhdr)
SIDF_TABLE_CODER(strmtlr)
SIDF_TABLE_CODER(request_header)
SIDF_TABLE_CODER(request_trailer)
SIDF_TABLE_CODER(fatchar)
SIDF_TABLE_CODER(win32char)
SIDF_TABLE_CODER(hpfschar)
SIDF_TABLE_CODER(nwfschar)
SIDF_TABLE_CODER(nfschar)
SIDF_TABLE_CODER(as400char)
#undef SIDF_TABLE_CODER
