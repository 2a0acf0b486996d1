/*
 * Drives CVaultConnection through its interface, by name as a script would, and as the argument of
 * openSession. gtest builds a new fixture, and so a new object with default properties, for each
 * test. The session tests check the version helpers on plain values and two refusals that
 * openSession makes before it connects. Those refusals are exceptions, so the calls run inside
 * runGuarded, and the tests compare the HRESULT it returns and the error description left behind.
 */
#include "account_component/vault_connection.h"

#include <gtest/gtest.h>

#include "account_component/error_model.h"
#include "account_component/manager_exception.h"
#include "account_component/nuv_account_manager_module.h"
#include "account_component/vault_session.h"
#include "platform/error_info.h"
#include "tests/support/com_error_info.h"

namespace {

using namespace Tolvern;

std::string description() { return vault_test::errorDescription(); }

// A property read by name, as a script reads it.
VARIANT byName(IDispatch* object, const char16_t* name) {
  // GetIDsOfNames takes non-const strings, so the name is copied into a writable buffer that
  // outlives the call.
  std::u16string units = name;
  LPOLESTR names[] = {&units[0]};
  DISPID id = 0;
  EXPECT_EQ(S_OK, object->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(S_OK, object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
  // The caller owns the result: a VT_BSTR one needs VariantClear, while VT_I2 and VT_I4 hold no
  // memory to free.
  return result;
}

class VaultConnectionTest : public ::testing::Test {
 protected:
  // Release gives up the fixture's reference; a delete would bypass the count that other holders
  // rely on.
  ~VaultConnectionTest() override { connection->Release(); }
  CVaultConnection* connection = new CVaultConnection;
};

TEST_F(VaultConnectionTest, DefaultsReadTheSameThroughTheVtableAndByName) {
  struct Case {
    const char16_t* name;
    const char* text;
  } texts[] = {{u"userName", ""},           {u"Password", ""},         {u"Domain", ""},
               {u"Description", ""},        {u"Address", "localhost"}, {u"DefaultWorkArea", "QO_WORK1"},
               {u"DefaultRaidArea", "SG01"}};
  // userName, Password and Domain start as empty strings, which satisfies their required getters:
  // a new object reads without error until a null is put.
  for (const Case& c : texts) {
    VARIANT v = byName(connection, c.name);
    EXPECT_EQ(VT_BSTR, v.vt);
    EXPECT_NE(nullptr, v.bstrVal) << "an empty string, not a null one";
    EXPECT_EQ(c.text, platform::utf8_from_bstr(v.bstrVal));
    VariantClear(&v);
  }
  VARIANT port = byName(connection, u"port");
  EXPECT_EQ(VT_I2, port.vt);
  EXPECT_EQ(809, port.iVal);
  VARIANT mode = byName(connection, u"AuthenticationMode");
  EXPECT_EQ(VT_I4, mode.vt);
  EXPECT_EQ(AmeCredentials, mode.lVal);
  platform::ScopedBstr address;
  ASSERT_EQ(S_OK, connection->get_Address(address.receive()));
  EXPECT_EQ("localhost", address.utf8());
}

TEST_F(VaultConnectionTest, NullPutsFailTheRequiredGettersOnly) {
  struct Case {
    HRESULT (IVaultConnection::*put)(BSTR);
    HRESULT (IVaultConnection::*get)(BSTR*);
    bool required;
  } cases[] = {
      {&IVaultConnection::put_userName, &IVaultConnection::get_userName, true},
      {&IVaultConnection::put_Password, &IVaultConnection::get_Password, true},
      {&IVaultConnection::put_Domain, &IVaultConnection::get_Domain, true},
      {&IVaultConnection::put_Address, &IVaultConnection::get_Address, true},
      {&IVaultConnection::put_Description, &IVaultConnection::get_Description, false},
      {&IVaultConnection::put_DefaultWorkArea, &IVaultConnection::get_DefaultWorkArea, false},
      {&IVaultConnection::put_DefaultRaidArea, &IVaultConnection::get_DefaultRaidArea, false},
  };
  IVaultConnection* c = connection;
  for (const Case& row : cases) {
    ASSERT_EQ(S_OK, (c->*row.put)(nullptr));
    // The non-null start value shows that a failing getter also sets its output to null instead of
    // leaving it untouched.
    BSTR got = reinterpret_cast<BSTR>(1);
    if (row.required) {
      EXPECT_EQ(static_cast<HRESULT>(0x8004002A), (c->*row.get)(&got));
      EXPECT_EQ("Invalid Parameter nullptr", description());
    } else {
      EXPECT_EQ(S_OK, (c->*row.get)(&got));
      EXPECT_EQ("<none>", description());
    }
    EXPECT_EQ(nullptr, got);
    // A put stores its argument as given, any length, embedded zeros too.
    const char16_t units[] = {u'a', 0, u'b'};
    platform::ScopedBstr value(SysAllocStringLen(units, 3));
    ASSERT_EQ(S_OK, (c->*row.put)(value.get()));
    platform::ScopedBstr back;
    ASSERT_EQ(S_OK, (c->*row.get)(back.receive()));
    EXPECT_EQ(std::u16string(units, 3), platform::u16_from_bstr(back.get()));
    // Different pointers show that the getter hands out a copy of its own, which the receiver must
    // free.
    EXPECT_NE(value.get(), back.get());
  }
  // A null output pointer gives a bare E_POINTER with no description, unlike the missing string
  // above.
  EXPECT_EQ(E_POINTER, connection->get_Address(nullptr));
  EXPECT_EQ("<none>", description());
  // The port is kept as a signed 16-bit number with no range check; openSession later turns -32767
  // into 32769.
  ASSERT_EQ(S_OK, connection->put_Port(-32767));
  SHORT port = 0;
  ASSERT_EQ(S_OK, connection->get_Port(&port));
  EXPECT_EQ(-32767, port);
}

TEST(VaultSessionTest, VersionTextsAndComparisons) {
  struct Case {
    DIVA::DIVAVersion version;
    const char* text;
    bool newer;  // than 7.0.1
  } cases[] = {{{7, 0, 1}, "7.01", false}, {{7, 0, 2}, "7.02", true},      {{7, 1, 0}, "7.10", true},
               {{8, 0, 0}, "8.00", true},  {{6, 99, 99}, "6.9999", false}, {{5, 1, 0}, "5.10", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, versionText(c.version));
    EXPECT_EQ(c.newer, newerThan(c.version, kNewestVault)) << c.text;
    // Not newer must mean the same as at most 7.0.1. For 7.0.1 itself newerThan is false and
    // atLeast is true.
    EXPECT_EQ(!c.newer, !newerThan(c.version, kNewestVault) && atLeast(kNewestVault, c.version)) << c.text;
  }
  EXPECT_TRUE(olderThan({6, 1, 5}, {6, 2, 0}));
  EXPECT_FALSE(olderThan({6, 2, 0}, {6, 2, 0}));
  EXPECT_TRUE(atLeast({6, 2, 0}, {6, 2, 0}));
  // The major number decides first, so a minor of 65535 cannot lift 6 above 7.
  EXPECT_TRUE(olderThan({6, 65535, 0}, {7, 0, 0})) << "unsigned fields";
}

TEST_F(VaultConnectionTest, AnUnknownModeOrAForeignObjectOpensNothing) {
  // The put accepts 7; the mode is judged later, when openSession chooses how to connect.
  ASSERT_EQ(S_OK, connection->put_AuthenticationMode(static_cast<AuthenticationModeEnum>(7)));
  ASSERT_EQ(S_OK, connection->put_Port(1));  // nothing listens there: a connect would fail otherwise
  EXPECT_EQ(E_FAIL, runGuarded([&] { openSession(connection); }));
  EXPECT_EQ("Failed to create diva connection object - unknown authentication mode", description());

  IClassFactory* factory = nullptr;
  ASSERT_EQ(S_OK, DllGetClassObject(CLSID_CCustomer, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  IDispatch* customer = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&customer)));
  factory->Release();
  // The customer offers IDispatch but not the connection interface. The raised code is 0x80040002,
  // while the text carries QueryInterface's own 0x80004002.
  EXPECT_EQ(static_cast<HRESULT>(0x80040002), runGuarded([&] { openSession(customer); }));
  EXPECT_EQ("Failed to create vault connection object. hr=0x80004002", description());
  customer->Release();
}

}  // namespace
