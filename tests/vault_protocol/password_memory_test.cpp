// What a vault connect leaves of the password in freed memory, against the
// stand-in management service. Every block is looked into as it is freed:
// under AddressSanitizer through its free hook (malloc and delete alike),
// otherwise through this program's own free, which the C++ library's
// delete calls too. The caller's own copies are the caller's to wipe.

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "account_component/vault_connection.h"
#include "account_component/vault_session.h"
#include "platform/bstr.h"
#include "platform/file_system.h"
#include "tests/support/management_api_test.h"
#include "vault_protocol/diva_interface2.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VAULT_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VAULT_TEST_ASAN)
#define VAULT_TEST_ASAN 1
#endif
#ifdef VAULT_TEST_ASAN
// The sanitizer's allocator interface, declared here since not every
// compiler ships its header.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#endif

namespace {

// Longer than a string holds in itself, so that every copy is a block of
// its own; short enough for the cipher's 32 characters.
constexpr char kPassword[] = "Pw-3f9c1e7a5b2d8046";
constexpr char16_t kWidePassword[] = u"Pw-3f9c1e7a5b2d8046";
// One past ASCII, one byte longer in UTF-8 than its 30 UTF-16 units (more
// than a string's first growth from its own buffer): it starts with
// kPassword, so that a block holding most of it is found too.
constexpr char kNonAsciiPassword[] = "Pw-3f9c1e7a5b2d8046-a7c3e9b1d\xC3\xA4";
constexpr char16_t kWideNonAsciiPassword[] = u"Pw-3f9c1e7a5b2d8046-a7c3e9b1d\u00E4";

std::atomic<bool> g_watching{false};
std::atomic<int> g_blocksWithPassword{0};

// Called for every block freed; allocates nothing.
void inspect(const void* block, std::size_t size) {
  if (!block || !g_watching.load()) return;
  if (::memmem(block, size, kPassword, sizeof kPassword - 1) ||
      ::memmem(block, size, kWidePassword, sizeof kWidePassword - sizeof(char16_t))) {
    ++g_blocksWithPassword;
  }
}

}  // namespace

#ifdef VAULT_TEST_ASAN
namespace {
void onMalloc(const volatile void*, std::size_t) {}
void onFree(const volatile void* block) {
  const void* b = const_cast<const void*>(block);
  if (b) inspect(b, __sanitizer_get_allocated_size(b));
}
const int g_hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}  // namespace
#else
extern "C" void __libc_free(void* block);
extern "C" void free(void* block) noexcept {
  if (block) inspect(block, ::malloc_usable_size(block));
  __libc_free(block);
}
#endif

namespace {

using DIVA::DivaClientEnum;
using DIVA::DIVAInterface::ConnectionDetails;
using DIVA::DIVAInterface::DIVAInterface2;
using vault_test::ManagementService;

// How the vault answers the authorisation: accepting, refusing, too slowly
// for the time-out, or cut short (which is retried).
struct Peer {
  const char* name;
  std::function<void(ManagementService&)> answer;
  bool accepted;
};

const Peer kPeers[] = {
    {"accepting", [](ManagementService& s) { s.setPassword(kPassword); }, true},
    {"refusing", [](ManagementService& s) { s.setPassword("another"); }, false},
    {"dripping",
     [](ManagementService& s) {
       s.setPassword(kPassword);
       s.setAnswers(4, {ManagementService::raw(std::string(4000, '\0'), {"drip=200"})});
     },
     false},
    {"cutting short",
     [](ManagementService& s) {
       s.setPassword(kPassword);
       s.setAnswers(4, {ManagementService::raw(std::string(2, '\0'))});
     },
     false},
};

class PasswordMemoryTest : public vault_test::ManagementApiTest {
 protected:
  void SetUp() override {
    ManagementApiTest::SetUp();
#ifdef VAULT_TEST_ASAN
    ASSERT_NE(0, g_hooksInstalled);
#endif
    // The hook sees a copy that nobody wiped.
    ASSERT_EQ(1, blocksLeft([] {
                std::string copy(kPassword);
                asm volatile("" : : "r"(copy.data()) : "memory");  // kept by an optimising build too
              }));
  }
  // A fresh stand-in that answers as `peer` says, with a short time-out.
  static std::unique_ptr<ManagementService> vaultAnswering(const Peer& peer) {
    auto vault = std::make_unique<ManagementService>();
    peer.answer(*vault);
    vault->setVersions(5724, 6, 1, 0);
    DIVA::DIVAClient::Client::sockTimeOut = 1000;
    return vault;
  }
  // Blocks freed with the password in them while `body` ran.
  static int blocksLeft(const std::function<void()>& body) {
    g_blocksWithPassword = 0;
    g_watching = true;
    body();
    g_watching = false;
    return g_blocksWithPassword.load();
  }
  // Sets one text property of the client's connection object from a BSTR
  // that is wiped before it goes.
  static void put(Tolvern::CVaultConnection* connection, HRESULT (Tolvern::IVaultConnection::*setter)(BSTR),
                  const std::string& value) {
    platform::ScopedBstr text(value);
    EXPECT_EQ(S_OK, (connection->*setter)(text.get()));
    if (SysStringLen(text.get())) explicit_bzero(text.get(), SysStringByteLen(text.get()));
  }
  // A client's connection object naming the account and `password`.
  static Tolvern::CVaultConnection* connectionWith(const std::string& password) {
    auto* connection = new Tolvern::CVaultConnection;
    put(connection, &Tolvern::IVaultConnection::put_Address, "127.0.0.1");
    put(connection, &Tolvern::IVaultConnection::put_Domain, "DOM");
    put(connection, &Tolvern::IVaultConnection::put_userName, "admin");
    put(connection, &Tolvern::IVaultConnection::put_Password, password);
    return connection;
  }
  // Runs `connect` and tells whether it succeeded.
  static bool connects(const std::function<void()>& connect) {
    try {
      connect();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

// The authorisation record, the cipher's work and the encoded call.
TEST_F(PasswordMemoryTest, TheProtocolClientLeavesNoCopy) {
  for (const Peer& peer : kPeers) {
    auto vault = vaultAnswering(peer);
    ConnectionDetails details("127.0.0.1", vault->port(), "DOM", "admin", kPassword);
    bool connected = false;
    EXPECT_EQ(
        0, blocksLeft([&] { connected = connects([&] { DIVAInterface2 session(details, 10, DivaClientEnum{1}); }); }))
        << peer.name;
    EXPECT_EQ(peer.accepted, connected) << peer.name;
    explicit_bzero(&details.password[0], details.password.size());
  }
}

// The account component's session reads the password from the client's
// connection object, which keeps its own copy until it is replaced or the
// object goes.
TEST_F(PasswordMemoryTest, TheAccountComponentLeavesNoCopy) {
  auto* connection = connectionWith(kPassword);
  for (const Peer& peer : kPeers) {
    auto vault = vaultAnswering(peer);
    connection->put_Port(static_cast<SHORT>(vault->port()));
    bool connected = false;
    EXPECT_EQ(0, blocksLeft([&] { connected = connects([&] { Tolvern::openSession(connection); }); })) << peer.name;
    EXPECT_EQ(peer.accepted, connected) << peer.name;
  }
  EXPECT_EQ(0, blocksLeft([&] { put(connection, &Tolvern::IVaultConnection::put_Password, "another"); })) << "replaced";
  put(connection, &Tolvern::IVaultConnection::put_Password, kPassword);
  EXPECT_EQ(0, blocksLeft([&] { connection->Release(); })) << "released";
}

// The session reads the password as UTF-16 units and makes UTF-8 of it: a
// string sized by the units would outgrow its first block and free it
// with the password's start in it.
TEST_F(PasswordMemoryTest, ANonAsciiPasswordLeavesNoCopy) {
  auto* connection = connectionWith(kNonAsciiPassword);
  auto vault = vaultAnswering({"accepting", [](ManagementService& s) { s.setPassword(kNonAsciiPassword); }, true});
  connection->put_Port(static_cast<SHORT>(vault->port()));
  bool connected = false;
  EXPECT_EQ(0, blocksLeft([&] { connected = connects([&] { Tolvern::openSession(connection); }); }));
  EXPECT_TRUE(connected);
  EXPECT_EQ(0, blocksLeft([&] { connection->Release(); })) << "released";
  // The conversions on their own, of counted units and of zero-ended ones;
  // the result is wiped before it goes.
  const auto wiped = [](std::string text) { explicit_bzero(&text[0], text.size()); };
  EXPECT_EQ(0, blocksLeft([&] {
              wiped(platform::utf8_from_utf16(kWideNonAsciiPassword, std::size(kWideNonAsciiPassword) - 1));
            }))
      << "counted";
  EXPECT_EQ(0, blocksLeft([&] { wiped(platform::utf8_from_utf16(kWideNonAsciiPassword)); })) << "zero-ended";
}

}  // namespace
