#include "installer/install_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/power_loss.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Corvell::InstallJournal;
using Corvell::InstallStep;

InstallStep step(InstallStep::Kind kind, const std::string& path = std::string(), std::uint64_t inode = 0) {
  InstallStep made;
  made.kind = kind;
  made.path = path;
  if (inode) {
    made.made = true;
    made.device = 2049;
    made.inode = inode;
  }
  return made;
}

// One of each kind, as an install that got as far as its service writes it.
InstallJournal sample() {
  InstallJournal journal = InstallJournal::begin("VUVADE_DE", "/etc/postgresql/15/vuvade_de");
  journal.steps = {step(InstallStep::Kind::Folder, "/srv/a b", 11),
                   step(InstallStep::Kind::Tree, "/srv/a b/data", 12),
                   step(InstallStep::Kind::Folder, "/srv/a b/run"),
                   step(InstallStep::Kind::File, "/srv/a b/vuvade_de.log", 18446744073709551615u),
                   step(InstallStep::Kind::Configuration, "/etc/postgresql/15/vuvade_de"),
                   step(InstallStep::Kind::Cluster),
                   step(InstallStep::Kind::Registry),
                   step(InstallStep::Kind::Service)};
  return journal;
}

// What a removal of that instance records before its first change.
InstallJournal removalSample() {
  InstallJournal journal = InstallJournal::begin("VUVADE_DE", "/etc/postgresql/15/vuvade_de");
  journal.removedEngineType = 3;
  journal.steps = {step(InstallStep::Kind::Registry),
                   step(InstallStep::Kind::Tree, "/srv/a b/data", 12),
                   step(InstallStep::Kind::Tree, "/srv/a b/run", 13),
                   step(InstallStep::Kind::Configuration, "/etc/postgresql/15/vuvade_de", 14),
                   step(InstallStep::Kind::Cluster),
                   step(InstallStep::Kind::Service)};
  return journal;
}

void expectSame(const InstallJournal& a, const InstallJournal& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.instance, b.instance);
  EXPECT_EQ(a.configuration, b.configuration);
  EXPECT_EQ(a.removedEngineType, b.removedEngineType);
  EXPECT_EQ(a.steps, b.steps);
}

// `body` with the end line its steps and CRC-32 call for.
std::string sealed(const std::string& body, std::size_t steps) {
  char end[32];
  std::snprintf(end, sizeof end, "end=%zu %08lx\n", steps,
                ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return body + end;
}

std::string folder() { return InstallJournal::folder(); }

class InstallJournalFile : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::power_loss::reset();
    ::unlink(path_.c_str());
  }
  std::string path_ = folder() + "/test.journal";
};

// What is saved reads back as it was, ends with its step count and the
// common CRC-32 (zlib's) of every byte before its end line, and is
// owner-only in an owner-only folder.
TEST_F(InstallJournalFile, SavedReadsBackWithItsCountAndCheckSum) {
  const InstallJournal journal = sample();
  EXPECT_EQ(journal.id.size(), 32u);
  EXPECT_NE(InstallJournal::begin("VUVADE_DE", "/x").id, journal.id);
  journal.save(path_);
  const std::optional<InstallJournal> loaded = InstallJournal::load(path_);
  ASSERT_TRUE(loaded);
  expectSame(*loaded, journal);
  const std::string text = vault_test::file_contents(path_);
  EXPECT_EQ(text, journal.text());
  const std::size_t end = text.rfind("end=");
  ASSERT_NE(end, std::string::npos);
  char expected[32];
  std::snprintf(expected, sizeof expected, "end=8 %08lx\n",
                ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(end)));
  EXPECT_EQ(text.substr(end), expected);
  struct stat seen;
  ASSERT_EQ(::stat(path_.c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 0777, 0700u);

  InstallJournal::remove(path_);
  EXPECT_FALSE(InstallJournal::load(path_));
  InstallJournal::remove(path_);  // nothing left to remove is fine
}

// A journal (an install's or a removal's) cut anywhere, with any one bit
// changed, or with anything after its end is refused whole.
TEST(InstallJournal, CutOrDamagedIsRefusedWhole) {
  for (const std::string& text : {removalSample().text(), sample().text()}) {
    for (std::size_t length = 0; length < text.size(); ++length) {
      EXPECT_THROW(InstallJournal::parse(text.substr(0, length), "j"), std::runtime_error) << length;
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (const unsigned char bit : {0x01, 0x20}) {
        std::string damaged = text;
        damaged[at] = static_cast<char>(damaged[at] ^ bit);
        EXPECT_THROW(InstallJournal::parse(damaged, "j"), std::runtime_error) << at << " " << int(bit);
      }
    }
    for (const std::string& after : {std::string("step=cluster -\n"), std::string("\n"), text}) {
      EXPECT_THROW(InstallJournal::parse(text + after, "j"), std::runtime_error) << after;
    }
  }
  const std::string text = sample().text();
  try {
    InstallJournal::parse(text.substr(0, text.size() - 3) + "0\n", "/v/installer/x.journal");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "The installation journal '/v/installer/x.journal' cannot be used: its count or check sum does not "
                 "match: it is cut or damaged");
  }
}

// A removal's journal names the engine type it removes, one of those an
// install makes, on its own line; an install's journal has no such line.
TEST(InstallJournal, ARemovalNamesTheEngineTypeItRemoves) {
  const InstallJournal removal = removalSample();
  const std::string text = removal.text();
  EXPECT_EQ(text.rfind("Vault database instance removal journal 1\nid=", 0), 0u) << text;
  EXPECT_NE(text.find("\nconfiguration=/etc/postgresql/15/vuvade_de\nengine=3\nstep=registry -\n"), std::string::npos)
      << text;
  expectSame(InstallJournal::parse(text, "j"), removal);
  EXPECT_EQ(InstallJournal::parse(sample().text(), "j").removedEngineType, 0);
  for (const int type : {-1, 5}) {
    InstallJournal invalid = removal;
    invalid.removedEngineType = type;
    EXPECT_THROW(invalid.text(), std::runtime_error) << type;
  }
  // Whole files (their end matches) whose engine line is wrong, missing, or
  // in an install's journal.
  const std::string head = text.substr(0, text.find("engine="));
  const std::string steps = text.substr(text.find("step="), text.rfind("end=") - text.find("step="));
  const std::string installHead = "Vault database instance installation journal 1" + head.substr(head.find('\n'));
  for (const std::string& body : {head + "engine=0\n" + steps, head + "engine=5\n" + steps,
                                  head + "engine=33\n" + steps, head + "engine=\n" + steps, head + steps,
                                  installHead + "engine=3\n" + steps, head + "engine=3\nengine=3\n" + steps}) {
    EXPECT_THROW(InstallJournal::parse(sealed(body, removal.steps.size()), "j"), std::runtime_error) << body;
  }
  EXPECT_NO_THROW(InstallJournal::parse(sealed(head + "engine=3\n" + steps, removal.steps.size()), "j"));
}

// Steps it cannot write are refused before anything is written: a line end
// would write a step of its own, and a path has one spelling only.
TEST(InstallJournal, NamesEachThingOneWayOnly) {
  const std::vector<std::string> paths = {
      "relative", "/", "/a/../b", "/a/./b", "/a//b", "/a/", "/a\nstep=tree - /etc", std::string("/a\0b", 4), "/a\x7f"};
  for (const std::string& path : paths) {
    EXPECT_FALSE(InstallJournal::canName(path)) << path;
    InstallJournal journal = sample();
    journal.steps.push_back(step(InstallStep::Kind::Tree, path));
    EXPECT_THROW(journal.text(), std::runtime_error) << path;
  }
  EXPECT_TRUE(InstallJournal::canName("/srv/vault db/\xc3\xa9t\xc3\xa9"));
  InstallJournal journal = sample();
  journal.steps.push_back(step(InstallStep::Kind::Cluster, "/not/for/a/cluster"));
  EXPECT_THROW(journal.text(), std::runtime_error);
  journal = sample();
  journal.steps.push_back(step(InstallStep::Kind::Service, "", 5));  // nothing on disk: no identity
  EXPECT_THROW(journal.text(), std::runtime_error);
}

// A file that cannot be trusted is refused as a journal, with its reason.
TEST_F(InstallJournalFile, AFileOpenToOthersIsRefused) {
  sample().save(path_);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  try {
    InstallJournal::load(path_);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "The installation journal '" + path_ + "' cannot be used: it is not this account's own");
  }
}

// The journals' folder is made owner-only; one that is a link or that
// others may write to is refused, never taken over.
TEST(InstallJournal, FolderOfAnotherIsRefused) {
  const std::string made = folder();
  EXPECT_EQ(made, vault_test::root() + "/installer");
  const std::string aside = made + ".aside";
  ASSERT_EQ(::rename(made.c_str(), aside.c_str()), 0);
  ASSERT_EQ(::symlink(aside.c_str(), made.c_str()), 0);
  EXPECT_THROW(InstallJournal::folder(), std::system_error);
  ASSERT_EQ(::unlink(made.c_str()), 0);
  ASSERT_EQ(::rename(aside.c_str(), made.c_str()), 0);
  ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
  EXPECT_THROW(InstallJournal::folder(), std::system_error);
  struct stat seen;
  ASSERT_EQ(::stat(made.c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 0777, 0777u);  // left as it was
  ASSERT_EQ(::chmod(made.c_str(), 0700), 0);
  EXPECT_EQ(InstallJournal::folder(), made);
}

// A flush that fails fails the save, and the journal on disk stays the
// one before; a removal whose folder cannot be flushed fails too.
TEST_F(InstallJournalFile, AFailedFlushFailsTheCall) {
  const InstallJournal before = sample();
  before.save(path_);
  InstallJournal after = before;
  after.steps.pop_back();
  for (const bool folderFlush : {false, true}) {
    if (folderFlush) {
      platform::power_loss::fail_folder_syncs(EIO);
    } else {
      platform::power_loss::fail_file_syncs(EIO);
    }
    EXPECT_THROW(after.save(path_), std::system_error) << folderFlush;
    platform::power_loss::reset();
    const std::optional<InstallJournal> loaded = InstallJournal::load(path_);
    ASSERT_TRUE(loaded);
    expectSame(*loaded, before);
  }
  platform::power_loss::fail_folder_syncs(EIO);
  EXPECT_THROW(InstallJournal::remove(path_), std::system_error);
}

}  // namespace
