#include "jobs/process_services.h"

#include <gtest/gtest.h>

#include <string>

TEST(TaskDisableTexts, ByWorkingStatus) {
  struct Case {
    std::uint32_t status;
    std::string text;
    int code;
  };
  const Case cases[] = {{0, "disabled task", 4478}, {1, "disabled feature", 4485}, {2, "suspected task", 4486},
                        {3, "", 0},                 {5, "", 0},                  {0xFFFFFFFFu, "", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, getTaskDisableString(c.status)) << c.status;
    EXPECT_EQ(c.code, getTaskDisableCode(c.status)) << c.status;
  }
}
