/*
 * Runs the disk device against drives emulated under the test root, mostly through the dev_ calls
 * of the device layer and in places through dsk_ functions directly. Tests lay out files with host
 * paths, then name the same files by Windows paths, so a wrong path mapping fails them too.
 * Searches hand back a handle that must be passed to the next call until it comes back null or is
 * ended early. The volume tests need an order of their own: assign, init, then create, search or
 * mount. Failures that are logged are checked by capturing standard output around the call.
 */
#include "media/disk_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "formats/full_pth.h"
#include "foundation/settings.h"
#include "media/media_device.h"
#include "platform/power_loss.h"
#include "platform/registry.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Gives the host path of a file below C:\Find: "a.dat" becomes drives/c/Find/a.dat under the test
// root, which the device sees as C:\Find\a.dat.
std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Find/" + name; }

// Every full name a search of `pattern` gives, in order.
std::vector<std::string> searchAll(MediaDevice* device, const char* pattern, bool directoriesOnly = false) {
  std::vector<std::string> names;
  // The same size as the search buffers, 513 bytes, so a full name the search accepts fits with
  // its terminator.
  char out[513];
  // A null handle with a pattern starts a search. The handle returned replaces it for the next
  // call, and the final null means there is nothing left to end.
  void* handle = nullptr;
  const char* first = pattern;
  while (
      (handle = directoriesOnly ? dev_dsearch(device, handle, first, out) : dev_fsearch(device, handle, first, out))) {
    names.push_back(out);
    // The pattern goes in with the first call alone. A null pattern with a live handle asks for
    // the next match; passing the pattern again would not be a plain continuation.
    first = nullptr;
  }
  return names;
}

TEST(DiskDevice, PlainSearchGivesTheDirectorysMatchesInOrder) {
  // "b.dat" is written before "a.dat", yet the expected list has a.dat first, so the order comes
  // from the listing and not from creation. "sub/inner.dat" matches the pattern but lies one level
  // down, where a plain search does not look.
  for (const char* name : {"b.dat", "a.dat", "c.txt", "sub/inner.dat"}) vault_test::write_file(posix(name), "x");
  vault_test::make_dirs(posix("dir.dat"));
  MediaDevice* device = dev_assign("C:\\Find\\*.dat", 1);
  ASSERT_NE(nullptr, device);
  EXPECT_EQ("C:", device->displayName);
  EXPECT_EQ((std::vector<std::string>{"C:\\Find\\a.dat", "C:\\Find\\b.dat", "C:\\Find\\dir.dat"}),
            searchAll(device, "C:\\Find\\*.dat"));
  // The whole list is compared, so the test needs a C:\Find holding no directories but these two.
  // Other tests make more of them there, such as "l", "t" and "p".
  EXPECT_EQ((std::vector<std::string>{"C:\\Find\\dir.dat", "C:\\Find\\sub"}), searchAll(device, "C:\\Find\\*.*", true));

  // A search ended early with a null buffer.
  char out[513];
  // This pattern has several matches, so the handle is still live after the first. The null buffer
  // in the next call ends the search and gives null, although matches remain.
  void* handle = dev_fsearch(device, nullptr, "C:\\Find\\*.*", out);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(nullptr, dev_fsearch(device, handle, nullptr, nullptr));
  // With neither a handle nor a pattern there is nothing to start or continue, and the answer is
  // null.
  EXPECT_EQ(nullptr, dev_fsearch(device, nullptr, nullptr, out));
  EXPECT_EQ(0, dev_dassgn(device));
}

// Each match is translated once more, as a name the caller may hand on: a
// logical name standing for the drive's letter turns every match into its
// own place, at every level of a recursive search.
TEST(DiskDevice, MatchesAreTranslatedThroughLogicalNames) {
  const char kLogicals[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals";
  // Stores a logical name as a registry string; the size counts the terminating zero. A failed
  // ASSERT here leaves just the lambda, so the test itself would run on without the name.
  const auto define = [&](const char* name, const std::string& dir) {
    ASSERT_EQ(1, _WriteRegVal(kLogicals, name, REG_SZ, reinterpret_cast<const unsigned char*>(dir.c_str()),
                              static_cast<int>(dir.size() + 1)));
  };
  for (const char* name : {"l/b.dat", "l/a.dat", "l/sub/c.dat"}) vault_test::write_file(posix(name), "x");
  // The value ends in a backslash and the patterns below add one after the colon. The expected
  // names still have a single separator: "QO_FINDL:\*.dat" searches C:\Find\l\*.dat.
  define("QO_FINDL", "C:\\Find\\l\\");
  MediaDevice* device = dev_assign("C:\\Find\\l\\*.dat", 1);
  ASSERT_NE(nullptr, device);
  EXPECT_EQ((std::vector<std::string>{"C:\\Find\\l\\a.dat", "C:\\Find\\l\\b.dat"}),
            searchAll(device, "QO_FINDL:\\*.dat"));
  // From here the letter C is a logical name itself. The files exist under C: alone and are still
  // found there, but each name handed out is rewritten: C:\Find\l\a.dat comes back as
  // D:\Elsewhere\Find\l\a.dat.
  define("C", "D:\\Elsewhere");
  EXPECT_EQ((std::vector<std::string>{"D:\\Elsewhere\\Find\\l\\a.dat", "D:\\Elsewhere\\Find\\l\\b.dat"}),
            searchAll(device, "QO_FINDL:\\*.dat"));
  // The recursive form also reports the directory "sub", ahead of its c.dat, and both names are
  // rewritten like those of the top level.
  EXPECT_EQ((std::vector<std::string>{"D:\\Elsewhere\\Find\\l\\a.dat", "D:\\Elsewhere\\Find\\l\\b.dat",
                                      "D:\\Elsewhere\\Find\\l\\sub", "D:\\Elsewhere\\Find\\l\\sub\\c.dat"}),
            searchAll(device, "QO_FINDL:\\.\\*.*"));
  dev_dassgn(device);
}

TEST(DiskDevice, AMissingDirectoryEndsTheSearchWithoutALogLine) {
  MediaDevice* device = dev_assign_to_disk("C:\\Nowhere\\file.dat");
  ASSERT_NE(nullptr, device);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(searchAll(device, "C:\\Nowhere\\*.dat").empty());
  EXPECT_TRUE(searchAll(device, "C:\\Nowhere\\exact.dat").empty());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // The directory chain through the device.
  EXPECT_EQ(1, dev_dcreate(device, "C:\\Nowhere\\deeper\\f.dat", 0, nullptr, nullptr, 8));
  // The single match is the directory "deeper", which the call above made together with its
  // missing parent. A plain search does not descend, so this count says nothing about f.dat.
  EXPECT_EQ(1u, searchAll(device, "C:\\Nowhere\\*.*").size());
  dev_dassgn(device);
}

TEST(DiskDevice, AssignmentRefusesUnmappedDrivesAndLongPatterns) {
  testing::internal::CaptureStdout();
  void* context = nullptr;
  EXPECT_EQ(0, dsk_assign("Q:\\data", &context));
  EXPECT_EQ(nullptr, dev_assign("Q:\\data\\*.*", 1));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("DISK-E-")) << log;
  EXPECT_NE(std::string::npos, log.find("Q:\\data")) << log;
  // A pool path on a drive that is not there is still a disk.
  ASSERT_EQ(1, dsk_assign("Q:\\store.POOL", &context));
  dsk_dassgn(context);

  // A network path \\srv\share maps to unc/srv/share under the test root.
  vault_test::make_dirs(vault_test::root() + "/unc/srv/share/x");
  MediaDevice* unc = dev_assign_to_disk("\\\\srv\\share\\x\\f.dat");
  ASSERT_NE(nullptr, unc);
  // The display name is this fixed text and does not carry the server or share that was assigned.
  EXPECT_EQ("\\\\UNC\\path", unc->displayName);

  // 3 characters of drive, 520 of directory name and 4 of "\*.*" make 527, more than the 513-byte
  // buffers take.
  const std::string longPattern = "C:\\" + std::string(520, 'p') + "\\*.*";
  char out[513];
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, dev_fsearch(unc, nullptr, longPattern.c_str(), out));
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("DISK-E-")) << log;
  dev_dassgn(unc);
  // Tape names are not served.
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, dev_assign("Tape0", 1));
  testing::internal::GetCapturedStdout();
}

}  // namespace

namespace {

TEST(DiskDevice, RecursiveSearchReportsDirectoriesFirstAndDoesNotFollowLinks) {
  for (const char* name : {"a/x.dat", "a/b/y.dat", "top.dat", "a/b/z.txt"})
    vault_test::write_file(posix("t/" + std::string(name)), "x");
  vault_test::make_dirs(vault_test::root() + "/elsewhere/inside");
  vault_test::write_file(vault_test::root() + "/elsewhere/inside/hidden.dat", "x");
  // The link leads to a directory with contents of its own. "link" must appear in the results,
  // while "inside" and "hidden.dat" must not.
  ASSERT_EQ(0, ::symlink((vault_test::root() + "/elsewhere").c_str(), posix("t/link").c_str()));
  // A folder another volume is mounted in.
  vault_test::write_file(posix("t/mnt/mounted.dat"), "x");
  // Describes a drive D: mounted in the folder C:\Find\t\mnt. The folder itself is then reported
  // but mounted.dat in it is not, which the exact list below checks.
  vault_test::write_file(vault_test::root() + "/volumes/d", "mount=C:\\Find\\t\\mnt\\\n");
  MediaDevice* device = dev_assign("C:\\Find\\t\\.\\*.*", 1);
  ASSERT_NE(nullptr, device);
  std::vector<std::string> all = searchAll(device, "C:\\Find\\t\\.\\*.*");
  std::sort(all.begin(), all.end());  // listing order within a level is the directory's
  EXPECT_EQ((std::vector<std::string>{"C:\\Find\\t\\a", "C:\\Find\\t\\a\\b", "C:\\Find\\t\\a\\b\\y.dat",
                                      "C:\\Find\\t\\a\\b\\z.txt", "C:\\Find\\t\\a\\x.dat", "C:\\Find\\t\\link",
                                      "C:\\Find\\t\\mnt", "C:\\Find\\t\\top.dat"}),
            all);
  // Directories come before their contents.
  all = searchAll(device, "C:\\Find\\t\\.\\*.*");
  const auto at = [&](const char* name) { return std::find(all.begin(), all.end(), name) - all.begin(); };
  // These comparisons use the unsorted list, since the sort above would put a parent before its
  // contents whatever the search did.
  EXPECT_LT(at("C:\\Find\\t\\a"), at("C:\\Find\\t\\a\\x.dat"));
  EXPECT_LT(at("C:\\Find\\t\\a\\b"), at("C:\\Find\\t\\a\\b\\y.dat"));
  // A name pattern picks files at every level; directories not matching it are not entered.
  all = searchAll(device, "C:\\Find\\t\\.\\*.dat");
  std::sort(all.begin(), all.end());
  // a\x.dat and a\b\y.dat fit "*.dat" as well, but "a" does not, so the walk never gets to them.
  EXPECT_EQ((std::vector<std::string>{"C:\\Find\\t\\top.dat"}), all);
  EXPECT_EQ((std::vector<std::string>{"C:\\Find\\t\\a", "C:\\Find\\t\\a\\b", "C:\\Find\\t\\link", "C:\\Find\\t\\mnt"}),
            [&] {
              auto dirs = searchAll(device, "C:\\Find\\t\\.\\*.*", true);
              std::sort(dirs.begin(), dirs.end());
              return dirs;
            }());
  // Ending a recursive search inside a subdirectory releases every level.
  char out[513];
  // The loop stops with the handle live at a directory two levels below the start. Had the search
  // run out before meeting that name, the handle would be null and the assertion after the loop
  // would fail.
  void* handle = dev_fsearch(device, nullptr, "C:\\Find\\t\\.\\*.*", out);
  while (handle && std::string(out) != "C:\\Find\\t\\a\\b") handle = dev_fsearch(device, handle, nullptr, out);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(nullptr, dev_fsearch(device, handle, nullptr, nullptr));
  dev_dassgn(device);
}

TEST(DiskDevice, InformationDeletionAndTreeRemoval) {
  MediaDevice* device = dev_assign("C:\\Find\\*.*", 1);
  ASSERT_NE(nullptr, device);
  // 99 is none of the expected answers, so a code that returned 1 without storing a value would be
  // noticed.
  std::uint32_t value = 99;
  // 1 mounted, 5, 7 name space, 10 medium kind; others unanswered.
  const std::pair<int, std::uint32_t> answered[] = {{1, 0}, {5, 1}, {7, 8}, {10, 2}};
  for (const auto& [code, expected] : answered) {
    EXPECT_EQ(1, dev_getinfo(device, code, &value)) << code;
    EXPECT_EQ(expected, value) << code;
  }
  EXPECT_EQ(0, dev_getinfo(device, 8, &value));
  EXPECT_EQ(0, dsk_getinfo(nullptr, 1, &value));

  vault_test::write_file(posix("gone.dat"), "x");
  EXPECT_EQ(1, dev_delete(device, "C:\\Find\\gone.dat"));
  testing::internal::CaptureStdout();
  // The same name a second time: the file is gone, so the deletion fails and the log must name the
  // path.
  EXPECT_EQ(0, dev_delete(device, "C:\\Find\\gone.dat"));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("C:\\Find\\gone.dat"));

  // Built by hand and never opened, since the two queries just hand back the flags kept in the
  // object.
  DiskFile file("C:\\f");
  file.error = 1;
  EXPECT_EQ(1, dev_error(device, &file));
  EXPECT_EQ(0, dev_eom(device, &file));
  dev_dassgn(device);

  for (const char* name : {"tree/a/b/c.dat", "tree/a/d.dat", "tree/e.dat"}) vault_test::write_file(posix(name), "x");
  vault_test::make_dirs(posix("tree/empty"));
  vault_test::write_file(vault_test::root() + "/kept/k.dat", "x");
  // A link inside the tree to a directory outside it. The walk must remove the link to empty "a",
  // without deleting k.dat behind it.
  ASSERT_EQ(0, ::symlink((vault_test::root() + "/kept").c_str(), posix("tree/a/link").c_str()));
  EXPECT_EQ(1, DeleteDirTree(VFileName("C:\\Find\\tree\\")));
  struct stat info;
  EXPECT_EQ(0, ::stat(posix("tree").c_str(), &info));
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Searches the emptied directory: a null handle means no entry was left in it. The handle is
  // returned after its search was ended, so it may be compared with null but not used.
  EXPECT_EQ(nullptr, [&] {
    MediaDevice* again = dev_assign("C:\\Find\\tree\\*.*", 1);
    char out[513];
    void* handle = dev_fsearch(again, nullptr, "C:\\Find\\tree\\*.*", out);
    dev_fsearch(again, handle, nullptr, nullptr);
    dev_dassgn(again);
    return handle;
  }());
  // What a link names is not emptied through it.
  EXPECT_EQ(0, ::stat((vault_test::root() + "/kept/k.dat").c_str(), &info));
  // A directory that is not there.
  testing::internal::CaptureStdout();
  // A missing directory is a failure here, unlike in a search, where it just gives no matches.
  EXPECT_EQ(-1, DeleteDirTree(VFileName("C:\\Find\\none\\")));
  testing::internal::GetCapturedStdout();
}

TEST(MediaDevice, TapeNamesAndPathCreation) {
  // Each name with whether it counts as a tape. By these cases upper and lower case are alike, a
  // closing colon is optional, and "STA" takes one or two digits: "sta12:" is a tape, "STA123" is
  // not. Under /dev/ a pattern "*.*" is a file search and not a device.
  const std::pair<const char*, bool> names[] = {
      {"/dev/st0", true}, {"/dev/*.*", false}, {"/DEV/./*.*", false}, {"/dev/./x", true}, {"Tape0", true},
      {"tape12:", true},  {"TapeX", false},    {"STA0", true},        {"STA0:", true},    {"sta12:", true},
      {"ST0", false},     {"STA123", false},   {"STAB", false},       {"C:\\x", false},
  };
  for (const auto& [name, tape] : names) EXPECT_EQ(tape, isTapeDeviceName(name)) << name;
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, dev_assign("/dev/x", 1));
  EXPECT_EQ(nullptr, dev_assign("STA0", 1));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Error assigning tape device /dev/x")) << log;

  EXPECT_EQ(1, _CreatePath("C:\\Made\\by\\path\\file.fil"));
  struct stat info;
  // Checks the directory "path", the last one before the file name.
  EXPECT_EQ(0, ::stat((vault_test::root() + "/drives/c/Made/by/path").c_str(), &info));
  // Directories that already exist count as success, so callers may repeat the call for each file.
  EXPECT_EQ(1, _CreatePath("C:\\Made\\by\\path\\file.fil"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, _CreatePath("Q:\\nodrive\\f"));
  testing::internal::GetCapturedStdout();
}

}  // namespace

namespace {

TEST(DiskDevice, FullPathSearchDescribesEachMatch) {
  vault_test::write_file(posix("p/one.dat"), "12345");
  vault_test::write_file(posix("p/two.txt"), "x");
  MediaDevice* device = dev_assign("C:\\Find\\p\\*.dat", 1);
  ASSERT_NE(nullptr, device);
  full_pth record;
  char out[513];
  void* handle = dev_fsearch(device, nullptr, "C:\\Find\\p\\*.dat", out, &record);
  ASSERT_NE(nullptr, handle);
  EXPECT_STREQ("C:\\Find\\p\\one.dat", out);
  // The file holds "12345", so both sizes must be 5.
  EXPECT_EQ(5u, record.size);
  EXPECT_EQ(5u, record.second_size);
  EXPECT_EQ(1, record.path_flags);
  EXPECT_EQ(8, record.name_space);
  EXPECT_EQ(0u, record.attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_NE(0, record.modification_time.year);
  ASSERT_EQ(1u, record.names.length());
  EXPECT_EQ("C:\\Find\\p\\one.dat", record.names[0].path_name);
  // two.txt does not fit "*.dat", so the search is over after one match and the handle needs no
  // further call.
  EXPECT_EQ(nullptr, dev_fsearch(device, handle, nullptr, out, &record));

  // A special object searches its stored files and names them as the object.
  handle = dev_fsearch(device, nullptr, "$BIN$:\\set\\C\\Find\\p\\*.*", out, &record);
  ASSERT_NE(nullptr, handle);
  // Each match has two names: `out` gets the place on disk, C:\Find\p\one.dat, and the record's
  // name block gets the object form, $BIN$:\set\C\Find\p\one.dat. Both are collected before the
  // next call overwrites them.
  std::vector<std::string> paths{out};
  std::vector<std::string> names{record.names[0].path_name};
  while ((handle = dev_fsearch(device, handle, nullptr, out, &record))) {
    paths.push_back(out);
    names.push_back(record.names[0].path_name);
  }
  EXPECT_EQ((std::vector<std::string>{"C:\\Find\\p\\one.dat", "C:\\Find\\p\\two.txt"}), paths);
  EXPECT_EQ((std::vector<std::string>{"$BIN$:\\set\\C\\Find\\p\\one.dat", "$BIN$:\\set\\C\\Find\\p\\two.txt"}), names);
  // Without its sub-object part an object finds nothing.
  EXPECT_EQ(nullptr, dev_fsearch(device, nullptr, "$BIN$:\\*.*", out, &record));
  dev_dassgn(device);
}

}  // namespace

namespace {

// The removable drive F: as a volume.
MediaDevice* removableVolume(const std::string& facts = "type=2\n") {
  vault_test::make_dirs(vault_test::root() + "/drives/f");
  // Written anew on every call and before the assignment, so one test can change the drive's facts
  // by releasing the device and calling this again.
  vault_test::write_file(vault_test::root() + "/volumes/f", facts);
  return dev_assign("F:\\", 0);
}

std::string volumeFile(const std::string& name) { return vault_test::root() + "/drives/f/-QO-/" + name; }

TEST(DiskVolume, InitMountAndDismount) {
  MediaDevice* device = removableVolume();
  ASSERT_NE(nullptr, device);
  vault_test::write_file(volumeFile("old.dat"), "x");
  char label[32];
  // Filled with a non-zero byte so that the zeroed rest of the buffer can be told from bytes left
  // untouched.
  std::memset(label, 'x', sizeof label);
  // Without a label the medium is not ours.
  EXPECT_EQ(0, device->mount(device->context, 0, label, sizeof label));
  ASSERT_EQ(1, dev_init(device, "LABEL-1", 7));
  struct stat info;
  EXPECT_NE(0, ::stat(volumeFile("old.dat").c_str(), &info));  // the volume was wiped
  EXPECT_EQ(1, device->mount(device->context, 0, label, sizeof label));
  EXPECT_EQ(std::string("LABEL-1", 7), std::string(label, 7));
  // The buffer has 32 bytes and the label 7, so the other 25 must be zero.
  EXPECT_EQ(std::string(sizeof label - 7, '\0'), std::string(label + 7, sizeof label - 7));
  std::uint32_t value = 0;
  EXPECT_EQ(1, dev_getinfo(device, 1, &value));
  EXPECT_EQ(1u, value);
  EXPECT_EQ(1, dev_getinfo(device, 10, &value));
  EXPECT_EQ(1u, value);
  // An ejecting dismount: one mount reports no medium, the next mounts.
  EXPECT_EQ(1, device->dismount(device->context, 1, 0));
  // The mount that reports the missing medium also uses up the effect of the eject, which is why
  // the identical call after it succeeds.
  EXPECT_EQ(0, device->mount(device->context, 0, label, sizeof label));
  EXPECT_EQ(1, device->mount(device->context, 0, label, sizeof label));
  // A label that cannot be read.
  ::chmod(volumeFile("VOLUME.NFO").c_str(), 0);
  testing::internal::CaptureStdout();
  const int unreadable = device->mount(device->context, 0, label, sizeof label);
  const std::string log = testing::internal::GetCapturedStdout();
  // Root can read a file whatever its mode, so the refusal is expected for other users alone.
  if (::geteuid() != 0) {
    EXPECT_EQ(-1, unreadable);
    EXPECT_NE(std::string::npos, log.find("F:\\")) << log;
  }
  dev_dassgn(device);

  // No medium in the drive.
  device = removableVolume("type=2\nmedium=0\n");
  ASSERT_NE(nullptr, device);
  EXPECT_EQ(0, device->mount(device->context, 0, label, sizeof label));
  dev_dassgn(device);

  // A write-protected medium is reported, not logged.
  device = removableVolume("type=2\nreadonly=1\n");
  ASSERT_NE(nullptr, device);
  testing::internal::CaptureStdout();
  EXPECT_EQ(2, dev_init(device, "L", 1));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  dev_dassgn(device);
}

TEST(DiskVolume, AFixedDriveIsNoVolume) {
  MediaDevice* device = dev_assign("C:\\", 0);
  ASSERT_NE(nullptr, device);
  char label[8];
  testing::internal::CaptureStdout();
  // The two calls fail with different values on a drive that is not removable: init gives 0 and
  // mount gives -1.
  EXPECT_EQ(0, dev_init(device, "L", 1));
  EXPECT_EQ(-1, device->mount(device->context, 0, label, sizeof label));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("DISK-E-")) << log;
  dev_dassgn(device);
}

TEST(DiskVolume, FilesLieFlatInTheVolumeDirectory) {
  MediaDevice* device = removableVolume();
  ASSERT_NE(nullptr, device);
  ASSERT_EQ(1, dev_init(device, "L", 1));
  const std::uint8_t header[56] = {1, 2, 3};
  char out[513];
  void* file = dev_create(device, "F:\\some\\dir\\set1.dat", 0, header, out);
  ASSERT_NE(nullptr, file);
  // The directory part of the name is dropped: F:\some\dir\set1.dat is stored as F:\-QO-\set1.dat.
  // Two names differing just in their directories would therefore mean the same file.
  EXPECT_STREQ("F:\\-QO-\\set1.dat", out);
  EXPECT_EQ(0, std::memcmp(static_cast<DiskFile*>(file)->header, header, sizeof header));
  const std::string block(1024, 'b');
  // Starts at a value no transfer gives, so a count that was never stored cannot pass.
  int count = -1;
  EXPECT_EQ(1, dev_write(device, file, block.data(), 1024, &count));
  EXPECT_EQ(1024, count);
  EXPECT_EQ(1, dev_seek(device, file, 0, 0));
  testing::internal::CaptureStdout();
  // Origin 3 is outside 0 to 2: the seek answers -1 and sets the error flag. The flag does not
  // keep the close below from succeeding.
  EXPECT_EQ(-1, dev_seek(device, file, 0, 3));
  EXPECT_EQ(1, dev_error(device, file));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, dev_close(device, file, nullptr));

  // Found through the volume's search, whatever directory the pattern names.
  void* search = dev_fsearch(device, nullptr, "F:\\else\\*.dat", out);
  ASSERT_NE(nullptr, search);
  EXPECT_STREQ("F:\\-QO-\\set1.dat", out);
  // Access opens the match the search stands on, so it has to come before the search moves on. The
  // file then lives apart from the search and stays readable after the search has ended.
  void* input = dev_access(device, search, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, input);
  EXPECT_EQ(nullptr, dev_fsearch(device, search, nullptr, out));
  char buffer[1024];
  testing::internal::CaptureStdout();
  // 1000 is one 512-byte sector and 488 bytes, so the read is refused. It does not move the
  // position: the next read still gets the full 1024 bytes from the start.
  EXPECT_EQ(0, dev_read(device, input, buffer, 1000, &count));  // not whole sectors
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("DISK-"));
  EXPECT_EQ(1, dev_error(device, input));
  EXPECT_EQ(1, dev_read(device, input, buffer, 1024, &count));
  EXPECT_EQ(1024, count);
  EXPECT_EQ(std::string(1024, 'b'), std::string(buffer, 1024));
  EXPECT_EQ(1, dev_read(device, input, buffer, 1024, &count));  // at the end
  // The end of the file is no error: the read answers 1 and the zero count is the sole sign of it.
  EXPECT_EQ(0, count);
  EXPECT_EQ(1, dev_close(device, input, nullptr));
  dev_dassgn(device);
}

TEST(DiskVolume, AFullDiskEndsTheMediumAndAFailedFlushKeepsTheFile) {
  MediaDevice* device = removableVolume();
  ASSERT_NE(nullptr, device);
  ASSERT_EQ(1, dev_init(device, "L", 1));
  const std::uint8_t header[56] = {};
  void* file = dev_create(device, "F:\\full.dat", 0, header, nullptr);
  ASSERT_NE(nullptr, file);
  const std::string block(1024, 'b');
  int count = -1;
  // Makes the next write fail as on a full disk. The write still answers 1, so a caller has to
  // look at the count and the end-of-medium flag, while the error flag stays clear.
  platform::power_loss::fail_writes(ENOSPC, 1);
  EXPECT_EQ(1, dev_write(device, file, block.data(), 1024, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(1, dev_eom(device, file));
  EXPECT_EQ(0, dev_error(device, file));

  // The file was opened for writing, so closing it flushes first, and that flush is made to fail
  // once.
  platform::power_loss::fail_file_syncs(EIO, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, dev_close(device, file, nullptr));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("F:\\-QO-\\full.dat")) << log;
  // After a close that gave 0 the caller still owns the file and may query it or close it again.
  // Once a close gives 1 the file is freed and the pointer must not be used.
  EXPECT_EQ(1, dev_error(device, file));  // still there
  EXPECT_EQ(1, dev_close(device, file, nullptr));
  // Clears the planned failures, which would otherwise stay in force for later tests in the same
  // process.
  platform::power_loss::reset();
  dev_dassgn(device);
}

}  // namespace
