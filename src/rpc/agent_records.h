#pragma once
// The records exchanged with backup agents and their XDR filters. Many
// records change shape with the connection's protocol version, read from the
// stream's x_version. Text fields are pointers to zero-terminated text
// (allocated by a decoder when null, released in free mode) unless held in
// place. Every decoder checks a count against its record's limit and the
// bytes left before it reserves or allocates anything.

#include <cstdint>
#include <string>
#include <vector>

#include "formats/full_pth.h"
#include "formats/selection_list.h"
#include "formats/synch_entry.h"
#include "foundation/big_int.h"
#include "foundation/file_name.h"
#include "foundation/iso_time.h"
#include "rpc/agent_session.h"
#include "rpc/xdr.h"

struct statusret {
  std::uint32_t value1 = 0;
  unsigned char flag = 0;
  std::uint32_t value2 = 0;
  std::uint32_t value3 = 0;
  std::uint32_t value4 = 0;
};

struct statusexret {
  unsigned char flag = 0;
};

struct loginret {
  std::int32_t status = 0;
  std::uint32_t value = 0;
  std::string text;
  isotime time;
};

// Text 3 is a secret: enciphered with text 2 as the key on the wire, plain in
// the record. Never logged.
struct logininp {
  char* text[6] = {};
};

struct assigninp {
  std::int32_t value = 0;
  char* text = nullptr;
};
typedef assigninp listinp;
typedef assigninp searchret;

struct synchinp {
  std::uint32_t value = 0;
  char* text = nullptr;
};

struct disconnectret {
  std::int32_t status = 0;
  isotime time;
};

// The first 32 bytes of an entry are not carried.
struct safe_entry {
  char head[32];
  char name[51];
};
static_assert(sizeof(safe_entry) == 83, "safe_entry is an 83-byte entry");

struct saferet {
  static constexpr int kMaxEntries = 24;
  std::int32_t count = 0;
  safe_entry entries[kMaxEntries] = {};
};

struct requestinp {
  static constexpr int kMaxTexts = 8;
  std::int32_t count = 0;
  char* texts[kMaxTexts] = {};
};

struct devopt {
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  std::uint32_t value3 = 0;
  isotime time;
  char text[64] = {};
};

struct writeinp {
  char* data = nullptr;
  std::uint32_t length = 0;
  std::int32_t value = 0;
};

struct readret {
  std::int32_t status = 0;
  char* data = nullptr;
  std::uint32_t length = 0;
};

struct onewayrst {
  std::int32_t value = 0;
};
typedef onewayrst readFileResponse;

struct timeconfig {
  std::int32_t value1 = 0;
  std::int32_t value2 = 0;
};

struct openFileRequest {
  std::string name;
  std::uint32_t mode = 0;
  std::string other;
};

struct openFileResponse {
  std::int32_t status = 0;
  char handle[16] = {};
};

struct groupOfFileBlocks {
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
};

struct readFileRequest {
  char handle[16] = {};
  std::vector<groupOfFileBlocks> groups;
};

struct openinp {
  char* text = nullptr;
  devopt device;   // below version 3
  openparms parms; // from version 3
};

struct openret {
  std::int32_t status = 0;
  devopt device;      // below version 3
  char* text = nullptr;  // from version 3
  openparms parms;    // from version 3
};

struct synchret {
  std::int32_t status = 0;
  VSynchEntry entry;
};

struct commitinp {
  char* text = nullptr;
  VSynchEntry entry;
};

struct catgret {
  static constexpr int kMaxEntries = 16;
  std::int32_t count = 0;
  VSynchEntry entries[kMaxEntries];
};

struct file_entry {
  VFileName name;
  unsigned char flag = 0;
  isotime time;
  VBigInt values[4];
  std::uint32_t word = 0;
};

struct fileret {
  static constexpr int kMaxEntries = 24;
  std::int32_t count = 0;
  file_entry entries[kMaxEntries];
};

// From version 3000 the list travels; below it three lists of 512-byte text
// slots (includes, excludes, overrides), each buffer malloc'ed.
struct selectors {
  VSelectionList list;
  std::int32_t counts[3] = {};
  char* buffers[3] = {};
};

// One field of a session: `id` selects it. Ids -1 and -2 carry no value.
struct fldtbl {
  std::int32_t value = 0;  // from version 3
  std::uint32_t id = 0;
  agent_session* session = nullptr;
};

int xdr_isotime(xdr* x, isotime* value);
int xdr_bigint(xdr* x, VBigInt* value);
int xdr_sixint(xdr* x, std::uint32_t* values);
int xdr_limited_string(xdr* x, std::string* value);
int xdr_vfilename(xdr* x, VFileName* value);
int xdr_selitem(xdr* x, VSelectionItem* value);
int xdr_selectorlist(xdr* x, VSelectionList* value);
int xdr_synchentry(xdr* x, VSynchEntry* value);
int xdr_fileentry(xdr* x, file_entry* value);
int xdr_openparms(xdr* x, openparms* value);
int xdr_fullpath(xdr* x, full_pth* value);
int xdr_blockgroups(xdr* x, std::vector<groupOfFileBlocks>* value);

int xdr_statusret(xdr* x, statusret* value);
int xdr_statusexret(xdr* x, statusexret* value);
int xdr_loginret(xdr* x, loginret* value);
int xdr_logininp(xdr* x, logininp* value);
int xdr_assigninp(xdr* x, assigninp* value);
int xdr_listinp(xdr* x, listinp* value);
int xdr_searchret(xdr* x, searchret* value);
int xdr_synchinp(xdr* x, synchinp* value);
int xdr_disconnectret(xdr* x, disconnectret* value);
int xdr_saferet(xdr* x, saferet* value);
int xdr_requestinp(xdr* x, requestinp* value);
int xdr_devopt(xdr* x, devopt* value);
int xdr_write(xdr* x, writeinp* value);
int xdr_readret(xdr* x, readret* value);
int xdr_onewayrst(xdr* x, onewayrst* value);
int xdr_readFileResponse(xdr* x, readFileResponse* value);
int xdr_timeconfig(xdr* x, timeconfig* value);
int xdr_openFileRequest(xdr* x, openFileRequest* value);
int xdr_openFileResponse(xdr* x, openFileResponse* value);
int xdr_groupOfFileBlocks(xdr* x, groupOfFileBlocks* value);
int xdr_readFileRequest(xdr* x, readFileRequest* value);
int xdr_openinp(xdr* x, openinp* value);
int xdr_openret(xdr* x, openret* value);
int xdr_synchret(xdr* x, synchret* value);
int xdr_commitinp(xdr* x, commitinp* value);
int xdr_catgret(xdr* x, catgret* value);
int xdr_fileret(xdr* x, fileret* value);
int xdr_selectors(xdr* x, selectors* value);
int xdr_fldtbl(xdr* x, fldtbl* value);
