/*
 * Turns a medium's name into a MediaDevice record: the name is translated, the result picks the
 * tape or disk family, that family's operation slots are filled, and its assign call supplies the
 * context. The dev_ dispatchers then forward to those slots unchecked, so which calls are valid
 * depends on how the device was assigned. A failure once the record exists goes through failed(),
 * which frees it, logs and yields null; dev_dassgn ends a successful assignment.
 */
#include "media/media_device.h"

#include <cctype>
#include <new>

#include "foundation/error.h"
#include "foundation/file_name.h"
#include "foundation/logical_names.h"
#include "foundation/name_engine.h"
#include "logging/log_show.h"
#include "media/directory_chain.h"
#include "media/disk_device.h"
#include "media/tape_device.h"

namespace {

constexpr int kDeviceModule = 15;
constexpr int kAllocationError = 4109;
constexpr int kInformation = 4096;

// A text shorter than the prefix fails. Characters are compared literally, so a '*' in a prefix is
// no wildcard. The casts matter because toupper does not accept negative char values.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  for (std::size_t i = 0; prefix[i]; ++i) {
    if (i >= text.size() || std::toupper(static_cast<unsigned char>(text[i])) !=
                                std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool digitAt(const std::string& text, std::size_t at) {
  return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
}

bool endsAt(const std::string& text, std::size_t at) { return at >= text.size() || text[at] == ':'; }

}  // namespace

bool isTapeDeviceName(const std::string& name) {
  if (startsWithNoCase(name, "/dev/")) {
    return !(startsWithNoCase(name, "/dev/./*.*") && name.size() == 10) &&
           !(startsWithNoCase(name, "/dev/*.*") && name.size() == 8);
  }
  if (startsWithNoCase(name, "Tape") && digitAt(name, 4)) return true;
  // The character at index 2 may be anything. "STA4:" has its digit at 3 and ends at 4, "STA12"
  // has digits at 3 and 4 and ends at 5, and "STA123" fails on its third digit.
  if (startsWithNoCase(name, "ST") && digitAt(name, 3)) {
    return endsAt(name, 4) || (digitAt(name, 4) && endsAt(name, 5));
  }
  return false;
}

namespace {

MediaDevice* newDevice(int mode) {
  MediaDevice* device = new (std::nothrow) MediaDevice;
  if (!device) log_show(kDeviceModule, kAllocationError, "%ld", static_cast<long>(sizeof(MediaDevice)));
  if (device) device->mode = mode;
  return device;
}

// The device part of the untranslated name and ":"; false when it has none.
bool setDisplayName(MediaDevice& device, const char* name) {
  std::string part;
  // A part "C" gives "C:". On false displayName is left as it was, and the callers treat that as a
  // failed assignment.
  if (nam_fmtextr(part, NAM_CODE_VOLUME, name, 8) < 1 || part.empty()) return false;
  device.displayName = part + ":";
  return true;
}

// Fills no slot for mounting, reading or writing. error and eom are missing too: dev_assign sets
// them itself, while dev_assign_to_disk leaves them null.
void setSearchSet(MediaDevice& device) {
  device.dcreate = &dsk_credir;
  device.fsearchpath = &dsk_fsearchpath;
  device.fsearch = &dsk_fsearch;
  device.dsearch = &dsk_dsearch;
  device.del = &dsk_delete;
  device.dassgn = &dsk_dassgn;
  device.getinfo = &dsk_getinfo;
}

// Releases what the family's assign made, so a failed assignment leaks nothing.
MediaDevice* failed(MediaDevice* device, const std::string& text) {
  if (device->context && device->dassgn) device->dassgn(device->context);
  // The text must not refer to the record's own strings, since the record is gone before the
  // message is logged.
  delete device;
  log_show(nullptr, kDeviceModule, kInformation, text);
  return nullptr;
}

// "TapeN" names go to the tape family; the other tape forms have no family here.
MediaDevice* assignTape(MediaDevice* device, const char* name, const std::string& translated) {
  const std::string failure = "Error assigning tape device " + translated;
  // A "/dev/" or "ST" name stops here, before a user is registered or a slot taken, so only the
  // record has to be freed.
  if (!startsWithNoCase(translated, "Tape")) return failed(device, failure);
  // Each registration needs one nttape_afterDassgn: the failure path below calls it directly, a
  // successful device through dev_dassgn.
  nttape_register_user();
  device->init = &nttape_init;
  device->mount = &nttape_mount;
  device->dismount = &nttape_dismount;
  device->finish = &nttape_finish;
  device->fsearch = &nttape_fsearch;
  device->create = &nttape_create;
  device->access = &nttape_access;
  device->read = &nttape_read;
  device->write = &nttape_write;
  device->close = &nttape_close;
  device->error = &nttape_error;
  device->eom = &nttape_eom;
  device->dassgn = &nttape_dassgn;
  device->afterDassgn = &nttape_afterDassgn;
  device->getinfo = &nttape_getinfo;
  // Slot 0 is a null context, so a failure releases the slot here, not in failed().
  const bool assigned = nttape_assign(name, &device->context) == 1;
  if (assigned && setDisplayName(*device, name)) return device;
  if (assigned) nttape_dassgn(device->context);
  nttape_afterDassgn();
  // Without this, failed() would release a nonzero slot a second time.
  device->dassgn = nullptr;
  return failed(device, failure);
}

}  // namespace

MediaDevice* dev_assign(const char* name, int mode) {
  MediaDevice* device = newDevice(mode);
  if (!device) return nullptr;
  std::string translated;
  sys_trans(translated, name ? name : "");
  if (isTapeDeviceName(translated)) return assignTape(device, name, translated);
  device->dcreate = &dsk_credir;
  device->error = &dsk_error;
  device->eom = &dsk_eom;
  device->getinfo = &dsk_getinfo;
  device->dassgn = &dsk_dassgn;
  // This set has the volume searches and the file operations, but leaves del, fsearchpath and
  // finish null.
  if (mode == 0) {
    // A removable disk used as a volume.
    device->init = &dsk_init;
    device->mount = &dsk_mount;
    device->dismount = &dsk_dismount;
    device->fsearch = &dsk_volume_fsearch;
    device->dsearch = &dsk_volume_dsearch;
    device->create = &dsk_create;
    device->access = &dsk_access;
    device->read = &dsk_read;
    device->write = &dsk_write;
    device->close = &dsk_close;
    device->seek = &dsk_seek;
    if (dsk_assign(name, &device->context) != 1) {
      return failed(device, "Error assigning disk device in safeset mode: " + translated + ", " + name);
    }
    if (!setDisplayName(*device, name)) return failed(device, "Error assigning disk device " + translated + ", " + name);
    return device;
  }
  setSearchSet(*device);
  const int assigned = dsk_assign(name, &device->context);
  // The search set also accepts result 2, which mode 0 above refuses.
  if (assigned != 1 && assigned != 2) {
    return failed(device, "Error assigning disk device " + translated + ", " + name);
  }
  if (!setDisplayName(*device, name)) return failed(device, "Error assigning disk device " + translated + ", " + name);
  return device;
}

MediaDevice* dev_assign_to_disk(const char* path) {
  MediaDevice* device = newDevice(0);
  if (!device) return nullptr;
  std::string translated;
  sys_trans(translated, path ? path : "");
  // The record says mode 0 yet carries the search set, so mode alone does not tell which slots are
  // filled.
  setSearchSet(*device);
  const std::string failure = VaultUtilities::formatMessage("Error assigning device to disk (%s, %s)",
                                                            translated.c_str(), path ? path : "");
  if (dsk_assign(path, &device->context) != 1) return failed(device, failure);
  if (VFileName::isUNC(path)) {
    device->displayName = "\\\\UNC\\path";
  } else if (!setDisplayName(*device, path)) {
    return failed(device, failure);
  }
  return device;
}

int dev_dassgn(MediaDevice* device) {
  if (!device) return 0;
  // The context is passed even when null, because null is tape slot 0. The family's release runs
  // before afterDassgn, and the record is deleted whatever either returns.
  if (device->dassgn) device->dassgn(device->context);
  if (device->afterDassgn) device->afterDassgn();
  delete device;
  return 0;
}

void* dev_fsearch(MediaDevice* device, void* handle, const char* pattern, char* outName) {
  return device->fsearch(device->context, handle, pattern, outName);
}

void* dev_dsearch(MediaDevice* device, void* handle, const char* pattern, char* outName) {
  return device->dsearch(device->context, handle, pattern, outName);
}

int dev_dcreate(MediaDevice* device, const char* path, int length, const void* header, char* outName, int flag) {
  return device->dcreate(device->context, path, length, header, outName, flag);
}

int dev_init(MediaDevice* device, const char* label, int length) { return device->init(device->context, label, length); }

int dev_finish(MediaDevice* device, const char* trailer, int count) {
  return device->finish(device->context, trailer, count);
}

// This overload uses the fsearchpath slot, which tape devices and mode 0 devices from dev_assign
// leave null.
void* dev_fsearch(MediaDevice* device, void* handle, const char* pattern, char* outName, full_pth* path) {
  return device->fsearchpath(device->context, handle, pattern, outName, path);
}

void* dev_create(MediaDevice* device, const char* name, int lengthOrFlags, const void* header, char* outName) {
  return device->create(device->context, name, lengthOrFlags, header, outName);
}

// No context is passed, so the search handle must itself identify the medium; a tape search stores
// its slot number for this.
void* dev_access(MediaDevice* device, void* search, int length, void* first, void* second, void* third) {
  return device->access(search, length, first, second, third);
}

int dev_seek(MediaDevice* device, void* file, std::int32_t offset, int origin) {
  return device->seek(file, offset, origin);
}

int dev_read(MediaDevice* device, void* file, void* buffer, int length, int* count) {
  return device->read(file, buffer, length, count);
}

int dev_write(MediaDevice* device, void* file, const void* buffer, int length, int* count) {
  return device->write(file, buffer, length, count);
}

int dev_close(MediaDevice* device, void* file, void* second) { return device->close(file, second); }

int dev_delete(MediaDevice* device, const char* path) { return device->del(path); }

int dev_error(MediaDevice* device, void* file) { return device->error(file); }

int dev_eom(MediaDevice* device, void* file) { return device->eom(file); }

int dev_getinfo(MediaDevice* device, int code, std::uint32_t* value) {
  return device->getinfo(device->context, code, value);
}

int _CreatePath(const char* path) {
  MediaDevice* device = dev_assign_to_disk(path);
  if (!device) return 0;
  // The device lives for this one call and is released before the result is judged: zero or more
  // gives 1, a negative result 0.
  const int created = dev_dcreate(device, path, 0, nullptr, nullptr, 8);
  dev_dassgn(device);
  return created >= 0 ? 1 : 0;
}
