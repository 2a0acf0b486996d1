/*
 * Checks the registry view of the tape drives through the registry calls alone. One test
 * configures emulated drives and reads their values back, the other tries to write to the view by
 * path and through an open key. What is visible depends on when a key was last opened from
 * HKEY_LOCAL_MACHINE, so the order of opens matters.
 */
#include "platform/tape_device_map.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/emulated_tape.h"
#include "platform/registry.h"

namespace {

// Answers a marker text instead of failing, so a test can also expect a key to be absent.
std::string text(HKEY key, const char* sub_key, const char* value) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(key, sub_key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return "<no key>";
  char data[128] = "";
  DWORD size = sizeof data;
  DWORD type = 0;
  const LONG rc = RegQueryValueExA(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(opened);
  return rc == ERROR_SUCCESS && type == REG_SZ ? std::string(data) : "<no value>";
}

TEST(TapeDeviceMap, TheRegistryShowsTheDrivesFoundWhenOpened) {
  platform::configure_emulated_tape(2, 100);
  HKEY map = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP", 0, KEY_READ, &map));
  // Emulated drives are placed on port 255 with their number as the target.
  const char kDrive[] = "Scsi\\Scsi Port 255\\Scsi Bus 0\\Target Id 2\\Logical Unit Id 0";
  EXPECT_EQ("Tape2", text(map, kDrive, "DeviceName"));
  EXPECT_EQ("SequentialDevice", text(map, kDrive, "Type"));
  EXPECT_EQ("VAULT   EMULATED TAPE   0001", text(map, kDrive, "Identifier"));
  // A drive configured later is there at the next open, one removed is gone.
  platform::configure_emulated_tape(5, 100);
  // This opens below a key already held, which does not rebuild the view, so drive 5 is not there
  // yet.
  EXPECT_EQ("<no key>", text(map, "Scsi\\Scsi Port 255\\Scsi Bus 0\\Target Id 5", "x"));
  RegCloseKey(map);
  EXPECT_EQ("Tape5", text(HKEY_LOCAL_MACHINE,
                          "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 255\\Scsi Bus 0\\Target Id 5\\Logical Unit Id 0",
                          "DeviceName"));
}

TEST(TapeDeviceMap, CallersCannotWriteTheView) {
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\Scsi\\Mine", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
  // The lower-case path shows that the protection ignores case, as registry names do.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "hardware\\devicemap", 0, KEY_SET_VALUE, &key));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP"));
  // Opening for reading is allowed; the writes below are refused on the open key as well.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP", 0, KEY_READ, &key));
  const BYTE data[] = "x";
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(key, "v", 0, REG_SZ, data, sizeof data));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteTreeA(key, nullptr));
  RegCloseKey(key);
  // Keys beside it stay writable.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWAREX", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key, nullptr));
  RegCloseKey(key);
}

}  // namespace
