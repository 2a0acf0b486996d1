// What the vault's folders and files leave each account of the README's
// setups, from an empty $VAULT_ROOT and from the previous build's layout:
// the first process makes the registry store, the event log and the lock
// files; every account of the setup then reads root's value, sets and reads
// back its own, reports an event, and takes a folder lock and a mark. Every
// change to how the vault makes a folder or a file must pass it.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/certificate_store.h"
#include "platform/environment.h"
#include "platform/event_log.h"
#include "platform/folder_lock_file.h"
#include "platform/folder_mark.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/shared_access.h"
#include "tests/support/forked_child.h"
#include "tests/support/group_account.h"
#include "tests/support/posix_acl.h"
#include "tests/support/test_certificate.h"
#include "tests/support/vault_test_environment.h"

namespace {

using vault_test::ForkedChild;

// What an account could do, one bit each: E report an event, S set its own
// value, G read it back, g read root's value, L take a folder lock and a
// mark, C add (root) or find (the others) a certificate of the machine's
// store.
constexpr int kEvent = 1;
constexpr int kSet = 2;
constexpr int kGet = 4;
constexpr int kRead = 8;
constexpr int kLock = 16;
constexpr int kCertificate = 32;
constexpr int kAll = kEvent | kSet | kGet | kRead | kLock | kCertificate;

std::string done_text(int done) {
  std::string text;
  for (const auto& bit : {std::make_pair(kEvent, 'E'), std::make_pair(kSet, 'S'), std::make_pair(kGet, 'G'),
                          std::make_pair(kRead, 'g'), std::make_pair(kLock, 'L'), std::make_pair(kCertificate, 'C')}) {
    if (done & bit.first) text += bit.second;
  }
  return text.empty() ? "none" : text;
}

// C:\F, the folder the marks and locks are taken on.
const char kFolder[] = "C:\\F";
const char kKey[] = "SOFTWARE\\Setups";

enum class Who { Root, Service, Member };

// One process of a setup: who, with VAULT_IPC_GROUP or without, and its umask.
struct Actor {
  Who who;
  bool grouped;
  mode_t umask;
};

DWORD value_of(HKEY key, const char* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return 0;
  return value;
}

// Whether root adds `der` to the machine's store, or another account finds
// a certificate there once root has added it.
bool certificate(const std::vector<std::uint8_t>& der, bool root_ran) {
  const bool root = ::geteuid() == 0;
  if (!root && !root_ran) return true;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | (root ? 0 : CERT_STORE_READONLY_FLAG), "my");
  if (!store) return false;
  bool done = false;
  if (root) {
    done = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_NEW, nullptr) != FALSE;
  } else if (PCCERT_CONTEXT found =
                 CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr)) {
    done = true;
    CertFreeCertificateContext(found);
  }
  CertCloseStore(store, 0);
  return done;
}

// What this process, already the account it stands for, can do; root's
// value and certificate are looked for only once root has set them.
int act(const std::vector<std::uint8_t>& der, bool root_ran) {
  const bool root = ::geteuid() == 0;
  int done = root || !root_ran ? kRead : 0;
  if (certificate(der, root_ran)) {
    done |= kCertificate;
  } else {
    std::fprintf(stderr, "certificate refused: %u\n", static_cast<unsigned>(GetLastError()));
  }
  if (HANDLE source = RegisterEventSourceA(nullptr, "Setups")) {
    const char* strings[] = {"setups"};
    if (ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr)) {
      done |= kEvent;
    } else {
      std::fprintf(stderr, "event refused: %u\n", static_cast<unsigned>(GetLastError()));
    }
    DeregisterEventSource(source);
  }
  HKEY key = nullptr;
  const LONG opened = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (opened == ERROR_SUCCESS) {
    if (!root && root_ran && value_of(key, "root") == 7) done |= kRead;
    const std::string name = root ? "root" : "by" + std::to_string(::geteuid());
    const DWORD value = root ? 7 : static_cast<DWORD>(::geteuid()) + 1000;
    const LONG set =
        RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (set == ERROR_SUCCESS) {
      done |= kSet;
    } else {
      std::fprintf(stderr, "set refused: %ld\n", static_cast<long>(set));
    }
    if (value_of(key, name.c_str()) == value) done |= kGet;
    RegCloseKey(key);
  } else {
    std::fprintf(stderr, "key refused: %ld\n", static_cast<long>(opened));
  }
  platform::FolderMark mark;
  struct stat folder;
  platform::FolderLockFile lock;
  if (!mark.hold(kFolder, static_cast<std::uint32_t>(::geteuid()) + 1)) {
    std::fprintf(stderr, "mark refused: %s\n", platform::FolderMark::reason().c_str());
  } else if (::stat((platform::vault_root() + "/drives/c/F").c_str(), &folder) != 0 ||
             !lock.lock(folder.st_dev, folder.st_ino)) {
    std::fprintf(stderr, "lock refused: %s\n", platform::shared_file_reason().c_str());
  } else {
    lock.unlock();
    done |= kLock;
  }
  return done;
}

// The previous build's layout, as its first process left it: every folder
// made with a plain mkdir (keeping what $VAULT_ROOT's setgid bit or default
// ACL handed down, under the maker's umask), run/ and its lock files given
// VAULT_IPC_GROUP where set, the event log made by its first entry.
bool previous_layout(const std::string& root) {
  bool made = true;
  for (const char* folder : {"/registry", "/registry/HKEY_LOCAL_MACHINE", "/eventlog", "/run"}) {
    made = made && ::mkdir((root + folder).c_str(), 0770) == 0;
  }
  gid_t group = 0;
  const bool grouped = platform::ipc_group_id(group);
  made = made && (!grouped || ::chown((root + "/run").c_str(), -1, group) == 0) &&
         ::chmod((root + "/run").c_str(), 0770) == 0;
  for (const char* name : {"/run/folder-locks", "/run/folder-marks"}) {
    const int fd = ::open((root + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    made = made && fd >= 0 && (!grouped || ::fchown(fd, -1, group) == 0) && ::fchmod(fd, 0660) == 0;
    if (fd >= 0) ::close(fd);
  }
  const int log = ::open((root + "/eventlog/Application.log").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (log >= 0) ::close(log);
  return made && log >= 0;
}

class VaultSetupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vault_test::group_account(service_, vault_)) GTEST_SKIP() << "needs root, and nobody of the group nogroup";
    // A second member of the vault's group, of another account.
    const passwd* second = ::getpwnam("_apt");
    if (!second || second->pw_gid != vault_) GTEST_SKIP() << "needs the account _apt of the group nogroup";
    member_ = *second;
    ASSERT_EQ(0, ::chmod(vault_test::root().c_str(), 0755));
    der_ = vault_test::selfSignedCertificate({{"CN", "SETUPS"}}, 1);
  }
  void TearDown() override { ::unsetenv("VAULT_IPC_GROUP"); }

  const passwd* account(Who who) const {
    return who == Who::Service ? &service_ : who == Who::Member ? &member_ : nullptr;
  }

  // What `actor` can do in its own process; `previous` first lays out what
  // the previous build left there.
  int run(const Actor& actor, bool root_ran, bool previous) {
    ForkedChild child([&](ForkedChild&) {
      if (const passwd* as = account(actor.who); as && !vault_test::become(*as)) return 100;
      ::umask(actor.umask);
      if (actor.grouped) {
        ::setenv("VAULT_IPC_GROUP", "nogroup", 1);
      } else {
        ::unsetenv("VAULT_IPC_GROUP");
      }
      if (previous && !previous_layout(platform::vault_root())) return 101;
      return act(der_, root_ran);
    });
    return child.wait();
  }

  passwd service_{};
  passwd member_{};
  gid_t vault_ = 0;
  std::vector<std::uint8_t> der_;
};

// Each of the README's setups, from an empty $VAULT_ROOT and from the
// previous build's layout: every account of it does all it needs. Where the
// previous build's root ran under umask 022, the log it made keeps the
// mode that umask gave (0640): only a log made again lets the group in.
TEST_F(VaultSetupsTest, EveryAccountOfEverySetupUsesWhatTheFirstMade) {
  const uid_t service = service_.pw_uid;
  const std::string group_acl = "u::rwx,g::r-x,g:nogroup:rwx,m::rwx,o::r-x";
  const struct Case {
    const char* label;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool acl;  // the README's group ACL, access and default
    std::vector<Actor> actors;
    int previous_members;  // what the others do over the previous build's layout
  } kCases[] = {
      {"root alone", 0, 0, 0755, false, {{Who::Root, false, 022}}, kAll},
      {"one service account", service, vault_, 0700, false, {{Who::Service, false, 0007}}, kAll},
      {"root:vault 2750, root under UMask=0007",
       0,
       vault_,
       02750,
       false,
       {{Who::Root, true, 0007}, {Who::Service, true, 0007}, {Who::Member, true, 022}},
       kAll},
      {"root:root 0755 with the group's ACL",
       0,
       0,
       0755,
       true,
       {{Who::Root, true, 022}, {Who::Service, true, 0007}, {Who::Member, true, 022}},
       kAll},
      {"root:vault 2770, the service account first",
       0,
       vault_,
       02770,
       false,
       {{Who::Service, true, 0007}, {Who::Root, true, 022}, {Who::Member, true, 022}},
       kAll},
      {"the service account's own 2770 VAULT_ROOT",
       service,
       vault_,
       02770,
       false,
       {{Who::Service, true, 0007}, {Who::Root, true, 022}, {Who::Member, true, 022}},
       kAll},
      {"root:vault 2770, root under umask 022",
       0,
       vault_,
       02770,
       false,
       {{Who::Root, true, 022}, {Who::Service, true, 0007}, {Who::Member, true, 022}},
       kAll & ~kEvent},
      {"root:vault 2750, root under umask 022",
       0,
       vault_,
       02750,
       false,
       {{Who::Root, true, 022}, {Who::Service, true, 0007}, {Who::Member, true, 022}},
       kAll & ~kEvent},
  };
  const std::string base = vault_test::root();
  int n = 0;
  for (const Case& c : kCases) {
    for (const bool previous : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (previous ? ", over the previous build's layout" : ", fresh"));
      const std::string root = base + "/setup" + std::to_string(n++);
      vault_test::make_dirs(root + "/drives/c/F");
      for (const char* below : {"/drives", "/drives/c", "/drives/c/F"}) ::chmod((root + below).c_str(), 0777);
      ASSERT_EQ(0, ::chown(root.c_str(), c.owner, c.group));
      ASSERT_EQ(0, ::chmod(root.c_str(), c.mode));
      if (c.acl) {
        ASSERT_TRUE(vault_test::set_acl(root, group_acl));
        ASSERT_TRUE(vault_test::set_acl(root, group_acl, ACL_TYPE_DEFAULT));
      }
      ::setenv("VAULT_ROOT", root.c_str(), 1);
      bool first = true;
      bool root_ran = false;
      for (const Actor& actor : c.actors) {
        const int expected = first || !previous ? kAll : c.previous_members;
        const int done = run(actor, root_ran, previous && first);
        EXPECT_EQ(done_text(expected), done_text(done))
            << "account " << (account(actor.who) ? account(actor.who)->pw_uid : 0) << ", exit " << done;
        first = false;
        root_ran = root_ran || actor.who == Who::Root;
      }
    }
  }
  ::setenv("VAULT_ROOT", base.c_str(), 1);
}

}  // namespace
