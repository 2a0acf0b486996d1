/*
 * Checks the exact texts and stored values of the file error classes. The first test covers
 * FileServicesError with a message, without one, formatted, with a wide name and after assignment.
 * The second covers FileError and its derived classes, including catching them by base type.
 */
#include "storage_io/file_services_error.h"

#include <gtest/gtest.h>

#include <string>

#include "storage_io/file_error.h"

namespace {

TEST(FileServicesError, TextsCarryNameCodeAndSystemText) {
  // The line break before the closing bracket belongs to the system text.
  const FileServicesError withMessage("C:\\a.dat", 5, "Could not Create File");
  EXPECT_STREQ("Could not Create File (File: C:\\a.dat ; Error: Access is denied.\r\n)", withMessage.what());
  EXPECT_EQ(5u, withMessage.getLastError());
  EXPECT_EQ(5u, withMessage.getErrorNumber());
  EXPECT_TRUE(withMessage.matches(1, 4099));
  EXPECT_TRUE(withMessage.isStringError());
  EXPECT_EQ("C:\\a.dat", withMessage.getFileName());

  const FileServicesError bare("C:\\b.dat", 2);
  EXPECT_STREQ("File: C:\\b.dat ; Error: The system cannot find the file specified.\r\n", bare.what());

  const FileServicesError formatted("C:\\c.dat", 32, "Could not Copy File to %s", "D:\\d.dat");
  // Position 0 means the text starts with this; the system text after it is left unchecked.
  EXPECT_EQ(0, std::string(formatted.what()).find("Could not Copy File to D:\\d.dat (File: C:\\c.dat ; Error: "));

  // A code without system text gives an empty one.
  EXPECT_STREQ("File: x ; Error: ", FileServicesError("x", 0xDEAD).what());

  // Wide names keep the low 8 bits of each character.
  const FileServicesError wide(std::wstring(L"C:\\\u0141x"), 2);
  // U+0141 keeps its low byte 0x41, which is A.
  EXPECT_EQ(std::string("C:\\Ax"), wide.getFileName());

  FileServicesError copy = withMessage;
  // Assignment has to replace the code and the text together.
  copy = bare;
  EXPECT_EQ(2u, copy.getLastError());
  EXPECT_STREQ(bare.what(), copy.what());
}

TEST(FileError, TextsAndValues) {
  const FileError error("C:\\a.dat", "Could not rename file.");
  EXPECT_STREQ("C:\\a.dat : Could not rename file.", error.what());
  EXPECT_STREQ("C:\\a.dat", error.getFileName());
  EXPECT_EQ(4099u, error.getErrVal());

  FileCorruptionError corrupt("C:\\i.idx", "CRC mismatch");
  EXPECT_EQ(4099u, corrupt.getErrVal());
  // 4099 is only the starting value; a caller may set another.
  corrupt.setErrVal(4);
  EXPECT_EQ(4u, corrupt.getErrVal());

  const FileNotExistException missing("x");
  // The name appears twice, once as the common prefix and once inside the message.
  EXPECT_STREQ("x : File is not available: 'x', OS error 2", missing.what());
  try {
    // Thrown as the derived type and caught as its base, so existing handlers keep working.
    throw FileBaseNotExistException("C:\\gone.dat");
  } catch (const FileNotExistException& caught) {
    EXPECT_STREQ("C:\\gone.dat : File is not available: 'C:\\gone.dat', OS error 2", caught.what());
  }
  try {
    throw FileCorruptionError("f", "m");
  } catch (const FileError& caught) {
    EXPECT_STREQ("f", caught.getFileName());
  }
}

}  // namespace
