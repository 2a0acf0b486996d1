/*
 * Checks that encrypt and decrypt undo each other for both buffer sizes, and that isEncrypted
 * accepts nothing but the two exact lengths in upper-case digits. Input of another form must still
 * be processed, with one log line, which the last test checks by capturing standard output around
 * the calls. No test uses a text made by another, so their order does not matter.
 */
#include "foundation/password_encryptor.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/string_encryption.h"

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(PasswordEncryptor, RoundTripsUpToTheLongestPassword) {
  // 127 is the longest that fits 128 bytes with its zero; 40 and 41 lie on both sides of the limit
  // for plain texts, and neither may change the stored size.
  for (std::size_t length : {0u, 1u, 40u, 41u, 127u}) {
    std::string password(length, 'p');
    if (length) password[0] = 'P';
    std::string stored = PasswordEncryptor::encrypt(password, PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH);
    EXPECT_EQ(256u, stored.size());
    EXPECT_TRUE(PasswordEncryptor::isEncrypted(stored.c_str()));
    EXPECT_EQ(password, PasswordEncryptor::decrypt(stored)) << length;
  }
  EXPECT_THROW(PasswordEncryptor::encrypt(std::string(128, 'p'), 128), std::runtime_error);
  // EXPECT_THROW checks the type alone, so a second call compares the message.
  try {
    PasswordEncryptor::encrypt(std::string(128, 'p'), 128);
  } catch (const std::exception& e) {
    EXPECT_STREQ("Can not encrypt password: it is too long", e.what());
  }
}

TEST(PasswordEncryptor, LegacyAndLowerCaseFormsRead) {
  std::string legacy =
      PasswordEncryptor::encrypt("old password", PasswordEncryptor::LEGACY_MAX_ENCRYPTED_BUFFER_LENGTH);
  EXPECT_EQ(64u, legacy.size());
  EXPECT_EQ("old password", PasswordEncryptor::decrypt(legacy));
  std::string lowered = lower(legacy);
  // Lower-case digits fail the form test, yet decrypt only logs that and still reads them.
  EXPECT_FALSE(PasswordEncryptor::isEncrypted(lowered.c_str()));
  EXPECT_EQ("old password", PasswordEncryptor::decrypt(lowered));
  // A password longer than the legacy buffer is refused, not stored cut.
  EXPECT_THROW(PasswordEncryptor::encrypt(std::string(32, 'p'), 32), std::runtime_error);
}

TEST(PasswordEncryptor, PlainTextsAndForms) {
  EXPECT_EQ("", PasswordEncryptor::decrypt(""));
  EXPECT_EQ("plain password", PasswordEncryptor::decrypt("plain password"));
  EXPECT_EQ(std::string(40, 'x'), PasswordEncryptor::decrypt(std::string(40, 'x')));
  EXPECT_FALSE(PasswordEncryptor::isEncrypted(nullptr));
  EXPECT_FALSE(PasswordEncryptor::isEncrypted(std::string(63, 'A').c_str()));
  EXPECT_FALSE(PasswordEncryptor::isEncrypted((std::string(63, 'A') + "G").c_str()));
  EXPECT_TRUE(PasswordEncryptor::isEncrypted(std::string(64, '0').c_str()));
  EXPECT_TRUE(PasswordEncryptor::isEncrypted(std::string(256, 'F').c_str()));
  // 128 is the buffer size in bytes; its hexadecimal form has 256 characters.
  EXPECT_FALSE(PasswordEncryptor::isEncrypted(std::string(128, 'F').c_str()));
}

// One information line (message 4097 of module 1) with the argument ".".
bool oneInformationLine(const std::string& output) {
  return output.size() > 3 && output.compare(output.size() - 3, 3, " .\n") == 0 &&
         output.find('\n') == output.size() - 1;
}

TEST(PasswordEncryptor, UnexpectedFormsAreLoggedAndProcessedAllTheSame) {
  std::string stored = PasswordEncryptor::encrypt("pw", PasswordEncryptor::LEGACY_MAX_ENCRYPTED_BUFFER_LENGTH);
  testing::internal::CaptureStdout();
  std::string twice = PasswordEncryptor::encrypt(stored, 128);  // a 64-character form fits
  // Must add no line: a second line end in the output would fail the check below.
  PasswordEncryptor::decrypt("");
  EXPECT_TRUE(oneInformationLine(testing::internal::GetCapturedStdout()));
  // One decrypt takes off one layer, giving back the stored form and not "pw".
  EXPECT_EQ(stored, PasswordEncryptor::decrypt(twice));
  testing::internal::CaptureStdout();
  EXPECT_EQ("short", PasswordEncryptor::decrypt("short"));
  EXPECT_TRUE(oneInformationLine(testing::internal::GetCapturedStdout()));
}

}  // namespace
