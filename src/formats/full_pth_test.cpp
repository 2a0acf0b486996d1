/*
 * Checks the two operations that touch every part of a path record: copying, with a name list long
 * enough to spill to a temporary file, and Init on a filled record. Entries are built by a helper
 * from a number, so an expected entry can be made again and compared instead of being kept.
 */
#include "formats/full_pth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

fnsblk named(std::uint32_t i) {
  fnsblk b;
  b.name_space = 8;
  b.path_name = "C:\\deep\\" + std::to_string(i);
  return b;
}

TEST(FullPath, AssignmentFromASpilledSourceGivesTheCopyItsOwnFile) {
  full_pth source;
  source.Init();
  source.attributes = 0x20;
  source.path_flags = 1;
  source.size = 0x123456789ULL;
  source.modification_time = isotime(2024, 5, 6, 7, 8, 9);
  source.current = named(99);
  source.setLastFid(0x12);
  // The count has to be high enough to make the list spill; the assertion below stops the test if
  // it no longer is.
  for (std::uint32_t i = 0; i < 1200; ++i) source.names.push_back(named(i));
  ASSERT_FALSE(source.names.tempFileName().empty());

  full_pth copy;
  copy = source;
  EXPECT_EQ(copy.attributes, 0x20u);
  EXPECT_EQ(copy.path_flags, 1);
  EXPECT_EQ(copy.size, 0x123456789ULL);
  EXPECT_EQ(copy.modification_time.year, 2024);
  EXPECT_EQ(copy.current, named(99));
  EXPECT_EQ(copy.getLastFid(), 0x12u);
  ASSERT_EQ(copy.names.length(), 1200u);
  EXPECT_FALSE(copy.names.tempFileName().empty());
  EXPECT_NE(copy.names.tempFileName(), source.names.tempFileName());
  // Steps of 13 sample 93 entries and end at 1196; the last entry, 1199, is compared through the
  // second copy below.
  for (std::uint32_t i = 0; i < 1200; i += 13) ASSERT_EQ(copy.names[i], named(i));

  full_pth constructed(copy);
  EXPECT_EQ(constructed.names.length(), 1200u);
  EXPECT_EQ(constructed.names[1199], named(1199));

  full_pth& same = copy;
  copy = same;  // self-assignment keeps the names
  EXPECT_EQ(copy.names.length(), 1200u);
}

TEST(FullPath, InitClearsEverything) {
  full_pth path;
  // Each field checked after Init first gets a value other than its cleared one, so a field that
  // Init skipped would show.
  path.attributes = 1;
  path.name_space = 8;
  path.path_flags = 3;
  path.next_block = 4;
  path.second_size = 5;
  path.creation_time = isotime(2020, 1, 1, 0, 0, 0);
  path.names.push_back(named(1));
  path.current = named(2);
  path.setLastFid(16);
  path.Init();
  EXPECT_EQ(path.attributes, 0u);
  EXPECT_EQ(path.name_space, 0);
  EXPECT_EQ(path.path_flags, 0);
  EXPECT_EQ(path.next_block, 0u);
  EXPECT_EQ(path.second_size, 0u);
  EXPECT_EQ(path.creation_time.year, 0);
  EXPECT_EQ(path.names.length(), 0u);
  EXPECT_EQ(path.current, fnsblk());
  EXPECT_EQ(path.getLastFid(), 0u);
}

}  // namespace
