#pragma once
// The tape family of the media device layer: Windows tape drives ("TapeN"
// after logical-name translation) through the platform's tape API. A
// medium holds a label block, then tape files between file marks; each
// device owns one of 20 process-wide slots, its context being the slot's
// index. The position is counted in file marks passed since the beginning.
//
// The slot table and the device map are process-wide; assignment, release
// and map rebuilds take one lock. A slot is used by the one thread that
// owns its device.

#include <cstdint>

#include "platform/win_types.h"

constexpr int kTapeSlots = 20;
constexpr int kTapeDeviceMapSize = 10;
// create: write at the current file, not after the last one.
constexpr int kTapeWriteAtCurrentFile = 0x80000;

struct TapeSlot {
  HANDLE handle = nullptr;
  std::uint8_t loaded = 0;       // mounted and the label read
  std::uint8_t inUse = 0;
  std::uint8_t endOfMedium = 0;  // sticky until rewind or mount
  std::int32_t fileNumber = 0;   // file marks passed since the beginning
  std::int32_t logicalBlock = 0; // the drive reports logical-block positions
};

struct TapeFile {
  std::int32_t slot = 0;
  std::int32_t written = 0;  // 1 from create, 0 from access
  std::int32_t lastError = 0;
  std::int32_t endOfMedium = 0;
};

// The caller's record of nttape_getdev.
struct deviceNode {
  char identifier[28];  // up to 24 characters and NUL
  char deviceName[33];  // "TapeN:"
};

// The slot of a context (tests look at the table).
const TapeSlot& nttape_slot(int slot);

// 1 with the slot index in `*context`; 0 with all slots in use or when the
// drive cannot be opened (logged).
int nttape_assign(const char* name, void** context);
// Closes the drive and frees the slot: 1, or 0 (logged, slot kept).
int nttape_dassgn(void* context);
// Codes 1 (loaded), 5 (2), 8 (0), 10 (5), 11 (logical-block positioning);
// code 9 fills twelve bytes at offset 48 of the record `value` points to
// with the drive's features. 1 for an answered code, else 0.
int nttape_getinfo(void* context, int code, std::uint32_t* value);
// With a null node: rebuilds the device map from HARDWARE\DEVICEMAP, null.
// Else copies entry `index` into the node and gives index + 1 (as a
// pointer-sized value), null past the last entry.
void* nttape_getdev(void* index, deviceNode* node);

// The device map's user count: dev_assign registers a user before
// nttape_assign (rebuilding the map for the first), afterDassgn lowers it.
void nttape_register_user();
int nttape_afterDassgn();
int nttape_map_users();

// The operations (the media device layer's table gives their slots).
int nttape_init(void* context, const char* label, int length);
int nttape_mount(void* context, unsigned word, char* label, int length);
int nttape_dismount(void* context, int flag, int immediate);
int nttape_finish(void* context, const char* trailer, int count);
void* nttape_fsearch(void* context, void* handle, const char* pattern, char* outName);
void* nttape_create(void* context, const char* name, int flags, const void* header, char* outName);
void* nttape_access(void* search, int length, void* first, void* second, void* third);
int nttape_read(void* file, void* buffer, int length, int* count);
int nttape_write(void* file, const void* buffer, int length, int* count);
int nttape_close(void* file, void* second);
int nttape_error(void* file);
int nttape_eom(void* file);
