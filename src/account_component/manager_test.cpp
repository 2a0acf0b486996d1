/*
 * Checks the component's COM surface without a vault: which interfaces each class answers, where
 * members sit in the vtable, which DISPID a name has, and whether managers can be created on
 * several threads at once. The table of classes drives the first test, which creates its objects
 * through the class factory as a client would; the later tests use CManager directly or need no
 * object. The thread test expects the type name map to be empty at its start and still full after
 * its managers are released, so it needs a process in which no manager was made before.
 */
#include "account_component/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account_component/nuv_account_manager_module.h"
#include "account_component/object_type_names.h"
#include "platform/com_runtime.h"

namespace {

using namespace Tolvern;

// Uses EXPECT and not ASSERT because a fatal assertion can stand only in a function returning
// void. A malformed id is thus reported with its text and the test runs on.
GUID guid(const char* text) {
  GUID g;
  EXPECT_TRUE(platform::guid_from_braced(text, g)) << text;
  return g;
}

// The creatable classes and the interfaces each answers (default first), as
// the component's interface description lists them.
struct ClassRow {
  const char* name;
  const char* clsid;
  // The order counts: the first entry is the one expected to support error information. The length
  // counts too, as it is compared with the number of interfaces in the class information.
  std::vector<const char*> interfaces;
};
// Each id listed for one class is also tried on the others, where it must be refused. A new row or
// interface therefore widens the test for every class, not just its own.
const std::vector<ClassRow> kClasses = {
    {"CManager",
     "{92D1E4E8-7401-4CAE-B07B-F1F077F81213}",
     {"{8378BED5-98A8-4A49-87B5-2E03E8FA3948}", "{3AE34D36-BEC1-4BF1-B3CC-8A1774190332}",
      "{369716A3-5481-4A30-B5C2-A12A0B6EEDBB}", "{4759F21D-0059-4916-9755-1A1C349323B3}",
      "{F219CA78-39FE-4444-A896-8CBAB707E790}", "{F219CA78-39FE-4444-A896-8CBAB707E78F}"}},
    {"CVaultConnection", "{5E7FD3AE-597E-4A38-BE5B-6A9BB6AD8658}", {"{2948DCE4-CFC1-45D9-B0A5-6B088AEB7052}"}},
    {"CCustomer", "{3C8D1B23-A4C7-46BC-A0F7-3ED929F58125}", {"{DB29DD6E-8901-415D-8CFB-F8F67F02BE77}"}},
    {"CLocation", "{468570F2-5603-4D8D-A335-3688DDC49F49}", {"{CBE40F89-CCA3-4979-8C52-60A62BBA01FF}"}},
    {"CBillingCode", "{625B1707-6432-49D2-A206-1D1E104951C1}", {"{92C4689F-92B2-4CA9-9C7F-E3CB5A59B98B}"}},
    {"CAccount",
     "{CF5A2881-4B34-474D-A3CA-5E142F0F2EB9}",
     {"{BFB35FEB-BDCA-414A-96D5-ABA71BD078E4}", "{A8D49105-1834-4571-9C20-0E5AA4A88A2F}",
      "{8DEFD2F0-E5F8-4E45-AEFB-31C20DB24ABD}", "{57017603-12AE-4D10-9A97-09CA20778AEF}"}},
    {"CUser",
     "{13AF0F29-3F52-416B-8F02-A542C823D818}",
     {"{D557E70A-7B4C-41D2-A779-E0B7814F2F67}", "{53BE3DD4-FEA7-497E-ADDE-3F780C56C29D}"}},
    {"CComputer", "{8DD73F9A-DFCC-43A7-BB02-E2DC4BBA0D72}", {"{2670B489-9369-49CB-9671-151385A11ABD}"}},
    {"CVault",
     "{23678B15-E390-4C5B-AD26-4EDC9471444E}",
     {"{8171016F-457E-4728-B4BE-5831EE7DE31D}", "{52A21A52-7134-42B0-ACC8-006B9E48AE66}"}},
    {"CTask",
     "{1DF90DB9-EC50-4D0C-BCC6-C261200F3F78}",
     {"{B9701D1F-C6BF-422D-B528-7AB026F8FA6F}", "{01474B1C-C291-4161-96CB-71BBEB524A07}",
      "{EC1A3257-2FB4-40A5-BB8F-61FB0C7F0B7C}"}},
    {"CTaskPath", "{851AA7A1-6EFB-428B-BF3D-91E1B7574121}", {"{08322DC2-38A0-42AA-BAE1-DAF6F51E9450}"}},
    {"CSafeset", "{4EE40F8F-3DB3-4CE5-B1D0-C9517289F3E3}", {"{84FB87B9-0FC5-4A1A-A4CD-D7B002CB051C}"}},
    {"CProcess", "{097F03B1-72B9-4D9C-9296-3FC45F1A3D63}", {"{AD29008B-B944-44EC-A08E-4C3F8FD3F176}"}},
    {"CStorageLocation", "{738F1553-D408-4662-9AFC-DCB5236CEDD9}", {"{93DFFEDC-9A10-4A9A-95E7-3E3485AE5C25}"}},
    {"CReplicationSatelliteConfig",
     "{B0DDCF34-8C79-48DA-95FF-F3C1FCEA7F80}",
     {"{FC5ACA2E-0958-4E51-8F73-866ADF75985E}"}},
};

// The caller owns the one reference returned. The result is null if no factory was given, so the
// caller has to test it before use.
IDispatch* create(const GUID& clsid) {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(S_OK, DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  if (!factory) return nullptr;
  IDispatch* object = nullptr;
  EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object)));
  factory->Release();
  return object;
}

TEST(ManagerSurfaceTest, EachClassAnswersItsListedInterfacesAndNoOthers) {
  std::vector<GUID> all;
  for (const ClassRow& row : kClasses) {
    for (const char* iid : row.interfaces) all.push_back(guid(iid));
  }
  // No row lists this interface, so each class in the table must refuse it.
  all.push_back(guid("{E286680D-E2CB-4C35-A6A3-3A2C5AD5A7E0}"));  // ICollection
  for (const ClassRow& row : kClasses) {
    IDispatch* object = create(guid(row.clsid));
    ASSERT_NE(nullptr, object) << row.name;
    std::vector<GUID> answered = {IID_IUnknown, IID_IDispatch, IID_ISupportErrorInfo, IID_IProvideClassInfo};
    for (const char* iid : row.interfaces) answered.push_back(guid(iid));
    for (const GUID& iid : all) {
      // For CVault, the two ids in its row must give S_OK and the other ids in all must give
      // E_NOINTERFACE, so an interface too many fails the test as surely as one too few.
      bool listed = false;
      for (const GUID& a : answered) listed = listed || a == iid;
      void* got = nullptr;
      EXPECT_EQ(listed ? S_OK : E_NOINTERFACE, object->QueryInterface(iid, &got))
          << row.name << " " << platform::guid_to_braced(iid);
      // Each successful query adds a reference, which has to go again or the count checked at the
      // end could not reach 0.
      if (got) static_cast<IUnknown*>(got)->Release();
    }
    // Error information is promised for the default interface only.
    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)));
    for (std::size_t i = 0; i < row.interfaces.size(); ++i) {
      // S_FALSE is itself a success code, so the exact value is compared; SUCCEEDED() would accept
      // both answers.
      EXPECT_EQ(i == 0 ? S_OK : S_FALSE, support->InterfaceSupportsErrorInfo(guid(row.interfaces[i])))
          << row.name << " " << row.interfaces[i];
    }
    support->Release();
    // The class information names the class.
    IProvideClassInfo* provide = nullptr;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&provide)));
    ITypeInfo* info = nullptr;
    ASSERT_EQ(S_OK, provide->GetClassInfo(&info));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    EXPECT_EQ(guid(row.clsid), attr->guid) << row.name;
    EXPECT_EQ(row.interfaces.size(), attr->cImplTypes) << row.name;
    info->ReleaseTypeAttr(attr);
    info->Release();
    provide->Release();
    // This also checks the balance of the whole pass: a reference left over from any query above
    // would make the count nonzero.
    EXPECT_EQ(0u, object->Release()) << row.name << ": the last reference destroys it";
  }
}

// The vtable slot of a virtual member: the Itanium C++ ABI keeps 1 + the
// byte offset in the vtable in a pointer to a virtual member function.
template <typename F>
std::ptrdiff_t slot(F member) {
  std::ptrdiff_t raw;
  // The copy below takes sizeof(raw) bytes from member, so member must be at least that large.
  static_assert(sizeof(member) >= sizeof(raw), "pointer to member");
  std::memcpy(&raw, &member, sizeof raw);
  // With 8-byte pointers, slot 7 lies at offset 56 and is stored as 57, and (57 - 1) / 8 gives 7
  // again.
  return (raw - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(ManagerSurfaceTest, MembersSitInTheirSlots) {
  // After the three IUnknown and four IDispatch slots; a property's get then its put.
  EXPECT_EQ(3, slot(&IDispatch::GetTypeInfoCount));
  // Numbering runs on from one interface to the next, as 38 in IManager3 and 39 in IManager4 show.
  // A member inserted early moves those behind it, and clients built against the old layout would
  // then call the wrong function.
  EXPECT_EQ(7, slot(&IManager::Create));
  EXPECT_EQ(8, slot(&IManager::CreateUser));
  EXPECT_EQ(9, slot(&IManager::get_LogFileName));
  EXPECT_EQ(10, slot(&IManager::put_LogFileName));
  EXPECT_EQ(13, slot(&IManager::get_ReqestId));
  EXPECT_EQ(15, slot(&IManager::billingCodeExists));
  EXPECT_EQ(16, slot(&IManager2::customerExists));
  EXPECT_EQ(18, slot(&IManager3::enableObject));
  EXPECT_EQ(38, slot(&IManager3::getWorkareaGroupList));
  EXPECT_EQ(39, slot(&IManager4::createSatellite));
  EXPECT_EQ(46, slot(&IManager4::get_LoggingMode));
  EXPECT_EQ(47, slot(&IManager4::put_LoggingMode));
  EXPECT_EQ(57, slot(&IManager5::testUNCDefaultCredentials));
  EXPECT_EQ(61, slot(&IManager6::setReplServiceStatus));
  EXPECT_EQ(7, slot(&ICollection::get_Item));
  EXPECT_EQ(9, slot(&ICollection::_NewEnum));
  EXPECT_EQ(18, slot(&ISafeset::get_RetentionOption));
  EXPECT_EQ(19, slot(&ISafeset::put_RetentionOption));
  EXPECT_EQ(7 + 28 + 16, slot(&IReplicationSatelliteConfig::update));  // 28 gets, 16 puts
}

TEST(ManagerSurfaceTest, DispidsByNameAsTheLibraryFixesThem) {
  CManager* manager = new CManager;
  // Some names are written in another case than the member, such as "createuser" and "REQESTID",
  // since the lookup has to ignore case.
  struct Case {
    const char16_t* name;
    DISPID id;
  } cases[] = {
      {u"Create", 1},
      {u"createuser", 0x60000001},
      {u"LogFileName", 2},
      {u"REQESTID", 4},
      {u"billingCodeExists", 5},
      {u"customerExists", 9},
      {u"getSecondayGroupList", 29},
      {u"createSatellite", 0x60030000},
      {u"LoggingMode", 0x60030007},
      {u"getCustomerByShortName", 0x60040000},
      {u"setReplServiceStatus", 0x60050003},
  };
  for (const Case& c : cases) {
    // GetIDsOfNames takes pointers to writable characters, so the constant name is copied into a
    // string first.
    std::u16string name = c.name;
    LPOLESTR names[] = {&name[0]};
    DISPID id = 0;
    EXPECT_EQ(S_OK, manager->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
    EXPECT_EQ(c.id, id);
  }
  // A member reached through the vtable and by its DISPID gives the same
  // answer: the manager is no connection object.
  IDispatch* vault = nullptr;
  // The manager is a valid object, so it passes the null check, and the call fails later, when it
  // is used as a connection.
  EXPECT_EQ(static_cast<HRESULT>(0x80040002), manager->getFirstVault(manager, &vault));
  VARIANT result;
  VariantInit(&result);
  VARIANT argument;
  VariantInit(&argument);
  argument.vt = VT_DISPATCH;
  argument.pdispVal = manager;
  DISPPARAMS one{&argument, nullptr, 1, 0};
  EXCEPINFO exception;
  // Invoke does not return the method's own code: it reports DISP_E_EXCEPTION and puts that code
  // in scode, where the next line looks for it.
  EXPECT_EQ(DISP_E_EXCEPTION,
            manager->Invoke(0x60030006, IID_NULL, 0, DISPATCH_METHOD, &one, &result, &exception, nullptr));
  EXPECT_EQ(static_cast<HRESULT>(0x80040002), exception.scode);
  // The strings in the exception record belong to the caller once Invoke returns; freeing a null
  // one does nothing.
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrHelpFile);
  IErrorInfo* info = nullptr;
  // GetErrorInfo takes the thread's error object away, so it is not left behind for a later test
  // on this thread.
  if (GetErrorInfo(0, &info) == S_OK) info->Release();
  manager->Release();
}

TEST(ManagerSurfaceTest, ManagersMadeAtOnceOnEightThreadsLeaveOneWholeMap) {
  EXPECT_TRUE(objectTypeNames().empty()) << "empty before the first manager";
  std::mutex mutex;
  std::condition_variable ready;
  int waiting = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      {
        std::unique_lock<std::mutex> hold(mutex);
        if (++waiting == 8) ready.notify_all();
        // Holds each thread until the eighth has arrived, so that the constructors below start
        // close together. The condition is tested again on each wake, which covers spurious ones,
        // and the lock ends with this block so that construction is not serialised by it.
        ready.wait(hold, [&] { return waiting == 8; });
      }
      CManager* manager = new CManager;
      // Read straight after this thread's own constructor: the map must be complete by then, even
      // if another thread was the one filling it.
      EXPECT_EQ("SatelliteReplicationConfig", objectTypeName(OTE_SATELLITE_CFG));
      manager->Release();
    });
  }
  // The threads use locals of this test by reference, so they must end before those go, and before
  // the map is compared.
  for (std::thread& t : threads) t.join();
  const std::map<int, std::string> expected = {{2, "Customer"},    {3, "Location"}, {4, "Computer"},
                                               {5, "Task"},        {6, "Account"},  {7, "User"},
                                               {8, "BillingCode"}, {9, "Safeset"},  {10, "SatelliteReplicationConfig"},
                                               {11, "TaskPath"}};
  // Compares the whole map, so a missing, extra or altered entry fails. The two types asked for
  // next have no entry and must give an empty name instead of an error.
  EXPECT_EQ(expected, objectTypeNames());
  EXPECT_EQ("", objectTypeName(OTE_VAULT));
  EXPECT_EQ("", objectTypeName(OTE_UNKNOWN));
}

}  // namespace
