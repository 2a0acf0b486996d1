/*
 * Drives the module through its exports as a COM client would. One test follows the live count
 * through factories, objects and a server lock; the other covers refused requests and the out
 * pointer they leave behind. Both expect the module to be unloadable at the end, so references
 * must balance within each test.
 */
#include "account_component/nuv_account_manager_module.h"

#include <gtest/gtest.h>

#include "account_component/tolvern_types.h"

namespace {

using namespace Tolvern;

// The caller owns the returned reference and must release it, or later unload checks fail.
IClassFactory* factoryOf(const CLSID& clsid) {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(S_OK, DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  return factory;
}

TEST(ModuleTest, CanUnloadOnlyWhenNoObjectFactoryOrLockLives) {
  ASSERT_EQ(S_OK, DllCanUnloadNow());
  IClassFactory* factory = factoryOf(CLSID_CCustomer);
  ASSERT_NE(nullptr, factory);
  EXPECT_EQ(S_FALSE, DllCanUnloadNow()) << "a factory lives";
  IDispatch* first = nullptr;
  IDispatch* second = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_ICustomer, reinterpret_cast<void**>(&first)));
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&second)));
  // The lock is taken through a factory that is released next, to show that it survives both that
  // factory and the objects.
  EXPECT_EQ(S_OK, factory->LockServer(TRUE));
  factory->Release();
  EXPECT_EQ(S_FALSE, DllCanUnloadNow());
  first->AddRef();
  EXPECT_EQ(1u, first->Release());
  EXPECT_EQ(0u, first->Release());
  EXPECT_EQ(0u, second->Release());
  EXPECT_EQ(S_FALSE, DllCanUnloadNow()) << "the lock lives";
  IClassFactory* again = factoryOf(CLSID_CCustomer);
  // A different factory undoes the lock, since the count is the module's.
  again->LockServer(FALSE);
  again->Release();
  EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST(ModuleTest, OnlyCreatableClassesHaveFactories) {
  // Starts non-null so that the null checks below prove the call cleared it.
  void* object = reinterpret_cast<void*>(1);
  for (const CLSID* clsid :
       {&CLSID_CTaskCollection, &CLSID_CCustomerCollection, &CLSID_CTaskPathCollection, &IID_IManager, &IID_NULL}) {
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(*clsid, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
  }
  EXPECT_EQ(E_POINTER, DllGetClassObject(CLSID_CManager, IID_IClassFactory, nullptr));
  EXPECT_EQ(E_NOINTERFACE, DllGetClassObject(CLSID_CManager, IID_IDispatch, &object));

  IClassFactory* factory = factoryOf(CLSID_CManager);
  // Any non-null outer will do: it is refused before it is used.
  IUnknown* outer = factory;
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer, IID_IUnknown, &object));
  // Here the object is really made and then fails QueryInterface, so the unload check at the end
  // also proves that it was destroyed.
  EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IVaultConnection, &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IUnknown, nullptr));
  factory->Release();
  EXPECT_EQ(S_OK, DllCanUnloadNow()) << "a refused creation leaves nothing alive";
}

}  // namespace
