/*
 * Drives the vector across its 1000-item limit and checks both sides of it: what stays in memory,
 * how many bytes reach the temporary file and which entries come back by index. Entries are built
 * from a number, so the expected value of an index can be made again for the comparison. The
 * temporary file is also looked at from outside, through its Windows name and its POSIX path, to
 * see that it appears and goes away.
 */
#include "formats/file_names_vector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/file_system.h"
#include "platform/path_map.h"
#include "tests/support/raised_text.h"

namespace {

fnsblk block(std::uint32_t i) {
  fnsblk b;
  b.name_space = i % 9;
  b.first_count = 2;
  b.first_list[0] = static_cast<std::uint16_t>(i);
  // Slot 15 lies beyond first_count, so comparisons fail if only the counted slots survive the
  // trip through the file.
  b.first_list[15] = 0xBEEF;
  b.second_count = 1;
  b.second_list[3] = static_cast<std::uint16_t>(i >> 16);
  b.path_name = "C:\\dir\\file" + std::to_string(i);
  return b;
}

bool exists(const std::string& windowsName) { return GetFileAttributesA(windowsName.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string posixOf(const std::string& windowsName) {
  std::string posix;
  EXPECT_TRUE(platform::to_posix_path(windowsName, posix));
  return posix;
}

TEST(FileNamesVector, ThousandBlocksStayInMemoryAndTheNextSpills) {
  FileNamesVector names;
  for (std::uint32_t i = 0; i < 1000; ++i) names.push_back(block(i));
  EXPECT_TRUE(names.tempFileName().empty());
  EXPECT_EQ(names.length(), 1000u);

  names.push_back(block(1000));
  std::string file = names.tempFileName();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(names.length(), 1001u);
  // A private file in the account's own directory, named FBV....
  std::string directory = file.substr(0, file.find_last_of('\\'));
  EXPECT_EQ(file.substr(directory.size() + 1, 3), "FBV");
  struct stat st;
  ASSERT_EQ(::stat(posixOf(directory).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // 1000 records are in the file, the new block still in the window.
  ASSERT_EQ(::stat(posixOf(file).c_str(), &st), 0);
  std::uint64_t expected = 0;
  for (std::uint32_t i = 0; i < 1000; ++i) expected += 81 + block(i).path_name.size();
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), expected);

  names.clear();
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(names.length(), 0u);
}

TEST(FileNamesVector, WindowMovesForwardAndRereadsFromTheStart) {
  FileNamesVector names;
  for (std::uint32_t i = 0; i < 2500; ++i) names.push_back(block(i));
  EXPECT_EQ(names.length(), 2500u);
  EXPECT_EQ(names[0], block(0));
  EXPECT_EQ(names[999], block(999));
  EXPECT_EQ(names[1500], block(1500));
  EXPECT_EQ(names[10], block(10));
  EXPECT_EQ(names[2499], block(2499));
  // The window stands at the end of the file here, so index 0 forces a reread from the start; the
  // steps of 7 then cross both window borders, at 1000 and 2000.
  for (std::uint32_t i = 0; i < 2500; i += 7) ASSERT_EQ(names[i], block(i)) << i;
  EXPECT_EQ(vault_test::raisedText([&] { names[2500]; }), "Cannot find cache block that contains 2500 name record.");

  // An append after reading starts a new vector.
  std::string file = names.tempFileName();
  names.push_back(block(7));
  EXPECT_EQ(names.length(), 1u);
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(names[0], block(7));
}

TEST(FileNamesVector, InMemoryIndexPastTheEnd) {
  FileNamesVector names;
  EXPECT_EQ(vault_test::raisedText([&] { names[0]; }), "Cannot find cache block that contains 0 name record.");
  // The failed index has already switched the vector to reading, so this append clears it first
  // and block(1) becomes index 0.
  names.push_back(block(1));
  names.push_back(block(2));
  EXPECT_EQ(names[1], block(2));
  EXPECT_EQ(vault_test::raisedText([&] { names[2]; }), "Cannot find cache block that contains 2 name record.");
}

TEST(FileNamesVector, EmptyNamesTakeEightyOneBytesAndTheFileGoesWithTheVector) {
  std::string file;
  {
    FileNamesVector names;
    for (std::uint32_t i = 0; i < 1001; ++i) names.push_back(fnsblk());
    file = names.tempFileName();
    ASSERT_FALSE(file.empty());
    struct stat st;
    ASSERT_EQ(::stat(posixOf(file).c_str(), &st), 0);
    // 1000 records of 80 + 1 bytes; the 1001st entry is still in the window when the file is
    // measured.
    EXPECT_EQ(st.st_size, 81000);
    EXPECT_EQ(names[1000], fnsblk());
    EXPECT_EQ(names.length(), 1001u);
  }
  EXPECT_FALSE(exists(file));
}

}  // namespace
