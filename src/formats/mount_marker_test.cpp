#include "formats/mount_marker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/power_loss.h"
#include "tests/support/file_contents.h"
#include "tests/support/raised_text.h"
#include "tests/support/sealed_text.h"
#include "tests/support/vault_test_environment.h"

namespace Pool {
namespace {

using vault_test::expectEveryCutOrChangeRefused;
using vault_test::sealedText;

const char* const kGuid = "5b0c2b4e-0000-4000-8000-0000000000a1";
const char* const kToken = "0123456789ABCDEF0123456789ABCDEF";

MountMarker copiedMarker() {
  MountMarker marker;
  marker.taskGuid = kGuid;
  marker.computerId = 7;
  marker.token = kToken;
  marker.state = MountMarker::State::Copied;
  marker.files = {{"synch.dat", CopiedFile{18446744073709551615u, 0x0000abcdu}},
                  {"synch.mir", CopiedFile{0, 0xffffffffu}},
                  {"00000001 copy.sec", CopiedFile{5, 1}}};
  return marker;
}

TEST(MountMarkerTest, ReadsBackWhatItWrites) {
  MountMarker marker;
  marker.taskGuid = kGuid;
  marker.computerId = 7;
  marker.token = kToken;
  EXPECT_EQ(sealedText(std::string("MountMark 3\nTask ") + kGuid + "\nComputer 7\nToken " + kToken + "\nState open\n"),
            marker.text());
  MountMarker done = copiedMarker();
  done.state = MountMarker::State::Done;
  EXPECT_EQ(sealedText(std::string("MountMark 3\nTask ") + kGuid + "\nComputer 7\nToken " + kToken +
                       "\nState done\nFile synch.dat 18446744073709551615 0000abcd\nFile synch.mir 0 ffffffff\n"
                       "File 00000001 copy.sec 5 00000001\n"),
            done.text());
  const struct {
    bool files;
    MountMarker::State state;
  } states[] = {{false, MountMarker::State::Open},
                {true, MountMarker::State::Open},
                {true, MountMarker::State::Copied},
                {true, MountMarker::State::Done}};
  for (const auto& state : states) {
    marker = copiedMarker();
    if (!state.files) marker.files.clear();
    marker.state = state.state;
    const MountMarker read = MountMarker::parse(marker.text());
    EXPECT_EQ(marker.taskGuid, read.taskGuid);
    EXPECT_EQ(marker.computerId, read.computerId);
    EXPECT_EQ(marker.token, read.token);
    EXPECT_EQ(state.state, read.state);
    ASSERT_EQ(marker.files.size(), read.files.size());
    for (std::size_t at = 0; at < read.files.size(); ++at) {
      EXPECT_EQ(marker.files[at].name, read.files[at].name);
      EXPECT_TRUE(marker.files[at].copy == read.files[at].copy);
    }
    EXPECT_GE(MountMarker::LARGEST, marker.text().size());
  }
  ASSERT_NE(nullptr, done.placed("SYNCH.MIR"));
  EXPECT_EQ(0xffffffffu, done.placed("SYNCH.MIR")->crc);
  EXPECT_EQ(nullptr, done.placed("synch"));
}

// Anything but a whole marker is refused, each text here with its end mark
// right: a state of its own, copied or done without the synchronisation
// files, files out of order, twice, alone or with names that could leave
// the folder, numbers out of their one spelling.
TEST(MountMarkerTest, RefusesTextsThatAreNoWholeMarker) {
  const std::string head = std::string("MountMark 3\nTask ") + kGuid + "\nComputer 7\nToken " + kToken + "\n";
  const std::string open = head + "State open\n";
  const auto files = [&](const std::string& dat, const std::string& mir) {
    return open + "File synch.dat " + dat + "\nFile synch.mir " + mir + "\n";
  };
  const std::string refused[] = {
      sealedText(head + "State closed\n"),
      sealedText(head + "State done\n"),
      sealedText(head + "State copied\n"),
      sealedText(open + "File synch.dat 1 00000001\n"),
      sealedText(open + "File synch.mir 1 00000001\nFile synch.dat 1 00000001\n"),
      sealedText(open + "File synch.dat 1 00000001\nFile synch.dat 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File synch.mir 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File SYNCH.DAT 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File ..\\a.sec 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File a/b.sec 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File a.sec. 1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "File  1 00000001\n"),
      sealedText(files("1 00000001", "1 00000001") + "Copied a.sec 1 00000001\n"),
      sealedText(files("01 00000001", "1 00000001")),
      sealedText(files("18446744073709551616 00000001", "1 00000001")),
      sealedText(files("-1 00000001", "1 00000001")),
      sealedText(files("1 0000000A", "1 00000001")),
      sealedText(files("1 0000001", "1 00000001")),
      sealedText(files("1 000000001", "1 00000001")),
      sealedText(files("1  00000001", "1 00000001")),
      sealedText(files("1", "1 00000001")),
      sealedText(files("1 00000001", "00000001")),
      sealedText(files("1 00000001 ", "1 00000001")),
  };
  ASSERT_NO_THROW(MountMarker::parse(sealedText(files("1 00000001", "1 00000001") + "File a b.sec 1 00000001\n")));
  for (const std::string& text : refused) {
    EXPECT_THROW(MountMarker::parse(text), std::runtime_error) << text;
  }
}

// A marker of version 2, as the mount of the last release left it, is read:
// its two copies named once both were made, a state open or done.
TEST(MountMarkerTest, ReadsAMarkerOfTheEarlierForm) {
  const std::string head = std::string("MountMark 2\nTask ") + kGuid + "\nComputer 7\nToken " + kToken + "\n";
  const std::string copies = "Copied synch.dat 9 0000abcd\nCopied synch.mir 9 0000abcd\n";
  const struct {
    std::string text;
    MountMarker::State state;
  } read[] = {
      {head + "State open\n", MountMarker::State::Open},
      {head + "State open\n" + copies, MountMarker::State::Copied},
      {head + "State done\n" + copies, MountMarker::State::Done},
  };
  for (const auto& each : read) {
    const MountMarker marker = MountMarker::parse(sealedText(each.text));
    const bool copied = each.state != MountMarker::State::Open;
    EXPECT_EQ(each.state, marker.state) << each.text;
    EXPECT_EQ(copied ? 2u : 0u, marker.files.size()) << each.text;
    if (copied) {
      EXPECT_TRUE((CopiedFile{9, 0xabcd}) == *marker.placed("synch.mir"));
    }
  }
  for (const std::string& refused :
       {head + "State copied\n" + copies, head + "State open\n" + copies + "Copied a.sec 1 00000001\n",
        head + "State open\nFile synch.dat 1 00000001\nFile synch.mir 1 00000001\n"}) {
    EXPECT_THROW(MountMarker::parse(sealedText(refused)), std::runtime_error) << refused;
  }
}

// A marker of the first form, which named no copies, is refused as one of
// another version.
TEST(MountMarkerTest, RefusesAnOlderMarkerByItsVersion) {
  try {
    MountMarker::parse(
        sealedText(std::string("MountMark 1\nTask ") + kGuid + "\nComputer 7\nToken " + kToken + "\nState open\n"));
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ("The mount marker mount.mark is of version 1, not 3", std::string(error.what()));
  }
}

// Every cut of a whole marker and every byte of it changed is refused: a
// changed size or CRC would make a backup's files look like the mount's
// copies, a changed state a half mount look whole.
TEST(MountMarkerTest, EveryCutOrChangedByteIsRefused) {
  MountMarker marker = copiedMarker();
  marker.state = MountMarker::State::Done;
  expectEveryCutOrChangeRefused<MountMarker>(marker.text());
}

// The hidden name of a copy tells the mount that made it.
TEST(MountMarkerTest, HiddenCopiesAreToldByTheirToken) {
  const std::string hidden = MountMarker::temporaryName(kToken, "synch.dat");
  EXPECT_EQ(std::string(".mount-") + kToken + "-synch.dat.part", hidden);
  EXPECT_TRUE(MountMarker::isTemporaryOf(kToken, hidden));
  EXPECT_TRUE(MountMarker::isTemporary(hidden));
  EXPECT_FALSE(MountMarker::isTemporaryOf(std::string(32, 'E'), hidden));
  for (const std::string& name :
       {std::string("synch.dat"), std::string(".mount-") + kToken + "-.part", std::string(".mount-0123-synch.dat.part"),
        std::string(".mount-") + kToken + "synch.dat.part", std::string(".mount-") + kToken + "-synch.dat"}) {
    EXPECT_FALSE(MountMarker::isTemporary(name)) << name;
  }
}

// Every name the file system holds (up to 255 bytes) gets a hidden name it
// holds too, one per name letter case aside, that tells its mount; a name
// short enough keeps the form earlier builds gave every name.
TEST(MountMarkerTest, LongNamesGetHiddenNamesThatFitAndTellTheirMount) {
  const std::string otherToken(32, 'E');
  const std::vector<std::string> names = {"a.sec",
                                          std::string(206, 'n') + ".sec",
                                          std::string(207, 'n') + ".sec",
                                          std::string(240, 'n') + ".sec",
                                          std::string(251, 'n') + ".sec",
                                          std::string(250, 'n') + "m.sec"};
  std::set<std::string> hidden;
  for (const std::string& name : names) {
    const std::string made = MountMarker::temporaryName(kToken, name);
    EXPECT_LE(made.size(), 255u) << name.size();
    EXPECT_TRUE(MountMarker::isTemporaryOf(kToken, made)) << name.size();
    EXPECT_TRUE(MountMarker::isTemporary(made)) << name.size();
    EXPECT_FALSE(MountMarker::isTemporaryOf(otherToken, made)) << name.size();
    const int fd = ::open((vault_test::root() + "/" + made).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << name.size();
    if (fd >= 0) ::close(fd);
    hidden.insert(made);
  }
  EXPECT_EQ(names.size(), hidden.size());
  EXPECT_EQ(std::string(".mount-") + kToken + "-" + names[1] + ".part", MountMarker::temporaryName(kToken, names[1]));
  EXPECT_EQ(MountMarker::temporaryName(kToken, names[3]),
            MountMarker::temporaryName(kToken, std::string(240, 'N') + ".SEC"));
  const std::string digestHead = std::string(".mount-") + kToken + "=";
  for (const std::string& name :
       {digestHead + std::string(63, 'a') + ".part", digestHead + std::string(65, 'a') + ".part",
        digestHead + std::string(64, 'A') + ".part", digestHead + std::string(64, 'g') + ".part",
        digestHead + ".part"}) {
    EXPECT_FALSE(MountMarker::isTemporary(name)) << name;
  }
}

// Only ASCII letters fold, as the platform's paths fold them.
TEST(MountMarkerTest, CaseTwinsAreFoundLetterCaseAside) {
  using Twins = std::optional<std::pair<std::string, std::string>>;
  const struct {
    std::vector<std::string> names;
    Twins twins;
  } cases[] = {
      {{}, std::nullopt},
      {{"a.sec", "b.sec", "ab.sec"}, std::nullopt},
      {{"A.sec", "b.sec", "a.sec"}, std::make_pair(std::string("A.sec"), std::string("a.sec"))},
      {{"synch.dat", "x.sec", "SYNCH.DAT", "X.SEC"},
       std::make_pair(std::string("synch.dat"), std::string("SYNCH.DAT"))},
      {{"\xc3\x84.sec", "\xc3\xa4.sec"}, std::nullopt},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(each.twins, MountMarker::caseTwins(each.names)) << each.names.size();
  }
}

// A run knows its marker by the token even where the marker cannot be
// parsed (twins named, a cut): the token counts once its line is whole.
TEST(MountMarkerTest, TheTokenOfAMarkerThatCannotBeParsed) {
  MountMarker twins = copiedMarker();
  twins.files.push_back({"00000001 COPY.sec", CopiedFile{5, 1}});
  const std::string text = twins.text();
  ASSERT_THROW(MountMarker::parse(text), std::runtime_error);
  EXPECT_EQ(kToken, MountMarker::tokenOf(text));
  const std::size_t tokenLineEnd = text.find(std::string("Token ") + kToken + "\n") + 39;
  for (std::size_t length = 0; length <= text.size(); ++length) {
    EXPECT_EQ(length >= tokenLineEnd ? kToken : "", MountMarker::tokenOf(text.substr(0, length))) << length;
  }
  const std::string earlier = std::string("MountMark 2\nTask ") + kGuid + "\nComputer 7\nToken " + kToken + "\n";
  EXPECT_EQ(kToken, MountMarker::tokenOf(earlier));
  for (const std::string& none :
       {std::string("MountPlan 2\nTask ") + kGuid + "\nComputer 7\nToken " + kToken + "\n",
        std::string("MountMark 3\nTask ") + kGuid + "\nToken " + kToken + "\nComputer 7\n",
        std::string("MountMark 3\nTask ") + kGuid + "\nComputer 7\nToken " + std::string(32, 'e') + "\n",
        std::string("MountMark 3\nTask ") + kGuid + "\nComputer 7\nToken " + kToken + "0\n"}) {
    EXPECT_EQ("", MountMarker::tokenOf(none)) << none;
  }
}

// What a file is now, read without following a link or waiting on a FIFO;
// the published check value of CRC-32 is the reference, taken before its
// final XOR as FileBase::getFileCrc gives it.
TEST(MountMarkerTest, ACopiedFileIsARegularFilesSizeAndCrc) {
  const std::string folder = vault_test::root() + "/drives/c/M/";
  vault_test::make_dirs(folder + "dir");
  vault_test::write_file(folder + "f", "123456789");
  ASSERT_EQ(0, ::symlink((folder + "f").c_str(), (folder + "link").c_str()));
  ASSERT_EQ(0, ::mkfifo((folder + "fifo").c_str(), 0600));
  const std::optional<CopiedFile> file = CopiedFile::of("C:\\M\\f");
  ASSERT_TRUE(file);
  EXPECT_EQ(9u, file->size);
  EXPECT_EQ(~0xcbf43926u, file->crc);
  for (const char* none : {"C:\\M\\missing", "C:\\M\\link", "C:\\M\\fifo", "C:\\M\\dir"}) {
    EXPECT_FALSE(CopiedFile::of(none)) << none;
  }
  // One that cannot be looked at (a FUSE or network mount whose server is
  // gone) is no file that is not there.
  ASSERT_TRUE(platform::power_loss::fail_looks_of(folder + "f", ENOTCONN));
  const std::string raised = vault_test::raisedText([] { CopiedFile::of("C:\\M\\f"); });
  platform::power_loss::reset();
  EXPECT_EQ("Cannot read C:\\M\\f: err = " + std::to_string(ENOTCONN), raised);
}

}  // namespace
}  // namespace Pool
