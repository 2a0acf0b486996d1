/*
 * Finds the tape drives and writes them into the registry under HARDWARE\DEVICEMAP.
 * find_tape_drives lists /dev and the emulated tapes folder, describes each drive by an identifier
 * and a SCSI-style key, and merges both kinds by number. refresh_tape_device_map then has
 * replace_key_tree build the tree from that list, with a thread flag raised while it does.
 */
#include "platform/tape_device_map.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/emulated_tape.h"
#include "platform/environment.h"
#include "platform/folder_listing.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/st_tape.h"

namespace platform {

namespace {

// Kept per thread, so that one thread's rebuild does not open the view to writes from others.
thread_local bool t_building = false;

// The numbers N of the entries of `dir` named `prefix` followed by digits
// only (none where `dir` is not there); false with errno set where it
// cannot be listed whole: a drive left out would leave the map.
bool numbered_entries(const std::string& dir, const std::string& prefix, std::vector<int>& numbers) {
  FolderListing listing(dir);
  while (const dirent* entry = listing.next()) {
    const std::string name = entry->d_name;
    // One to three digits, the same range open_tape_device accepts. Names such as "nst" or "nst0a"
    // are passed over, and stoi stays in range.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    if (!std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    numbers.push_back(std::stoi(name.substr(prefix.size())));
  }
  // A missing folder counts as an empty one; any other error is left in errno for the caller.
  errno = listing.error() == ENOENT ? 0 : listing.error();
  return errno == 0;
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string padded(std::string text, std::size_t width) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Pads but never cuts: "VAULT" at width 8 gets three blanks, and a longer text keeps its length.
  text.resize(std::max(width, text.size()), ' ');
  return text;
}

std::string scsi_key(int host, int bus, int target, int lun) {
  return "Scsi\\Scsi Port " + std::to_string(host) + "\\Scsi Bus " + std::to_string(bus) + "\\Target Id " +
         std::to_string(target) + "\\Logical Unit Id " + std::to_string(lun);
}

// An st drive as its SCSI address and inquiry data in sysfs give it.
FoundTapeDrive st_drive(int number) {
  FoundTapeDrive drive;
  drive.number = number;
  const std::string device = "/sys/class/scsi_tape/nst" + std::to_string(number) + "/device";
  drive.identifier = padded(first_line(device + "/vendor"), 8) + padded(first_line(device + "/model"), 16) +
                     first_line(device + "/rev");
  // Without a readable link the drive number serves as the target, so such drives still get
  // separate keys.
  int host = 0, bus = 0, target = number, lun = 0;
  char link[512];
  // readlink writes no terminator; the byte held back leaves room for it.
  const ssize_t length = ::readlink(device.c_str(), link, sizeof link - 1);
  if (length > 0) {
    link[length] = '\0';
    // The address is the last path component: a link ending in "/2:0:3:0" gives host 2, bus 0,
    // target 3, lun 0.
    const char* address = std::strrchr(link, '/');
    std::sscanf(address ? address + 1 : link, "%d:%d:%d:%d", &host, &bus, &target, &lun);
  }
  drive.key = scsi_key(host, bus, target, lun);
  return drive;
}

LONG set_text(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

}  // namespace

bool find_tape_drives(std::vector<FoundTapeDrive>& found) {
  std::map<int, FoundTapeDrive> drives;
  std::vector<int> st_numbers, emulated;
  // Both folders are listed before found is touched, so a failure adds nothing to it.
  if (!numbered_entries("/dev", "nst", st_numbers) || !numbered_entries(vault_root() + "/tapes", "", emulated)) {
    return false;
  }
  for (int number : st_numbers) {
    struct stat st;
    if (::stat(st_tape_device(number).c_str(), &st) == 0 && S_ISCHR(st.st_mode)) drives[number] = st_drive(number);
  }
  // Emulated drives sit on a port of their own, one target each.
  for (int number : emulated) {
    FoundTapeDrive drive;
    drive.number = number;
    drive.identifier = padded("VAULT", 8) + padded("EMULATED TAPE", 16) + "0001";
    drive.key = scsi_key(255, 0, number, 0);
    // Replaces an st drive of the same number, matching open_tape_device, which tries the emulated
    // drive first.
    drives[number] = drive;
  }
  for (auto& entry : drives) found.push_back(entry.second);
  return true;
}

LONG refresh_tape_device_map() {
  std::vector<FoundTapeDrive> drives;
  if (!find_tape_drives(drives)) return static_cast<LONG>(win_error_from_errno(errno, ErrnoContext::Directory));
  t_building = true;
  const LONG rc = replace_key_tree(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP", [&](HKEY fresh) -> LONG {
    for (const FoundTapeDrive& drive : drives) {
      HKEY key = nullptr;
      LONG rc = RegCreateKeyExA(fresh, drive.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
      if (rc != ERROR_SUCCESS) return rc;
      rc = set_text(key, "Identifier", drive.identifier);
      if (rc == ERROR_SUCCESS) rc = set_text(key, "Type", "SequentialDevice");
      if (rc == ERROR_SUCCESS) rc = set_text(key, "DeviceName", "Tape" + std::to_string(drive.number));
      // Closed before the result is checked, so a failed value does not leave the key open.
      RegCloseKey(key);
      if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
  });
  // The lambda returns its errors through replace_key_tree, so the flag is lowered after a failed
  // build too.
  t_building = false;
  return rc;
}

bool building_tape_device_map() { return t_building; }

}  // namespace platform
