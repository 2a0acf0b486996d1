/*
 * Checks how the errors turn the socket layer's last error into kind, reason and code, by setting
 * that value before building them, and that the authorisation error can be caught as its base.
 */
#include "vault_protocol/diva_comm_error.h"

#include <gtest/gtest.h>

#include "platform/winsock.h"

namespace {

using DIVA::DIVAClient::DIVACommAuthroizeError;
using DIVA::DIVAClient::DIVACommError;

TEST(DIVACommErrorTest, KindAndDecodedSocketError) {
  WSASetLastError(10061);  // connection refused
  DIVACommError refused("Failed to connect");
  EXPECT_STREQ("Failed to connect", refused.what());
  EXPECT_EQ(10061, refused.errorCode());
  EXPECT_EQ("DIVA Communication Error (10061) : The target machine refused the connection.", refused.reason());

  DIVACommError decoded;  // the kind is the decoded reason
  EXPECT_EQ(refused.reason(), decoded.what());

  // No system text exists for 99999, so the fallback appears while the number is kept.
  WSASetLastError(99999);
  EXPECT_EQ("DIVA Communication Error (99999) : Internal error.", DIVACommError("x").reason());

  WSASetLastError(0);
  EXPECT_EQ("", DIVACommError(std::string("quiet")).reason());
  EXPECT_STREQ("", DIVACommError().what());

  // Set on purpose, to show that the two-argument constructor ignores a pending error.
  WSASetLastError(10061);
  DIVACommError given("kind", "own reason");  // nothing decoded
  EXPECT_EQ("own reason", given.reason());
  EXPECT_EQ(0, given.errorCode());
}

TEST(DIVACommErrorTest, AuthorisationErrorIsACommError) {
  WSASetLastError(0);
  try {
    throw DIVACommAuthroizeError("User credentials were rejected.");
  } catch (const DIVACommError& e) {
    EXPECT_STREQ("User credentials were rejected.", e.what());
    EXPECT_EQ("", e.reason());
    // Catching by reference keeps the thrown type, which this cast relies on.
    EXPECT_NE(nullptr, dynamic_cast<const DIVACommAuthroizeError*>(&e));
  }
}

}  // namespace
