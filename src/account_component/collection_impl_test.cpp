// The manager's collections and their enumerator: positions by VARIANT
// type, the enumerator's cursor, and the references each holds.

#include "account_component/collection_impl.h"

#include <gtest/gtest.h>

#include "account_component/task.h"

namespace {

using namespace Tolvern;

// The object's reference count, read by taking and dropping one.
template <class Object>
ULONG references(Object* object) {
  // Release returns the count left after the drop, so the pair reports the count and leaves it
  // unchanged.
  object->AddRef();
  return object->Release();
}

// Each test starts with three paths under keys 1 to 3, held once by the fixture and once by the
// collection, so an untouched path counts two references.
class CollectionImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      paths[i] = new CTaskPath;
      paths[i]->fill("P" + std::to_string(i));
      collection->add(static_cast<std::uint32_t>(i + 1), paths[i]);
    }
  }
  void TearDown() override {
    // The collection has to go first: only then can a count of 1 show that neither it nor an
    // enumerator kept a reference.
    collection->Release();
    for (CTaskPath* path : paths) {
      EXPECT_EQ(1u, references(path)) << "every reference of the collection and its enumerators is gone";
      path->Release();
    }
  }
  // The caller owns the returned enumerator and must release it; the reference from _NewEnum is
  // dropped once QueryInterface has added its own.
  IEnumVARIANT* enumerator() {
    IUnknown* unknown = nullptr;
    EXPECT_EQ(S_OK, collection->_NewEnum(&unknown));
    IEnumVARIANT* items = nullptr;
    EXPECT_EQ(S_OK, unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items)));
    unknown->Release();
    return items;
  }

  // A test may release this and put a new collection in its place; TearDown releases whichever is
  // current.
  CCollectionImpl* collection = new CCollectionImpl(kClass_CTaskPathCollection);
  CTaskPath* paths[3] = {};
};

TEST_F(CollectionImplTest, ItemReadsThePositionByTheVariantsType) {
  struct Case {
    const char* name;
    VARTYPE type;
    // Written through llVal, so all eight bytes are set and a narrower type must pick out its own:
    // 0xAB02 read as VT_UI1 gives 2.
    LONGLONG bits;  // the union's bytes
    HRESULT result;
    int item;  // the expected position, -1 for none
  };
  const Case cases[] = {
      {"I4 -1", VT_I4, 0xFFFFFFFFll, E_POINTER, -1},
      {"I4 0", VT_I4, 0, S_OK, 0},
      {"I4 Count-1", VT_I4, 2, S_OK, 2},
      {"I4 Count", VT_I4, 3, E_POINTER, -1},
      // A two-byte value with other bytes behind it reads as its own two bytes.
      {"I2 1 over garbage", VT_I2, 0x7FFF0001ll, S_OK, 1},
      {"I2 -1", VT_I2, 0xFFFF, E_POINTER, -1},
      {"UI1 2", VT_UI1, 0xAB02, S_OK, 2},
      {"UI2 1", VT_UI2, 0x10001, S_OK, 1},
      {"UI4 4294967295", VT_UI4, 0xFFFFFFFFll, E_POINTER, -1},
      {"INT 0", VT_INT, 0, S_OK, 0},
      {"BSTR", VT_BSTR, 0, S_OK, -1},
      {"by reference", VT_I4 | VT_BYREF, 0, S_OK, -1},
      {"R8", VT_R8, 0, S_OK, -1},
      {"EMPTY", VT_EMPTY, 0, E_INVALIDARG, -1},
  };
  for (const Case& c : cases) {
    VARIANT index;
    VariantInit(&index);
    index.vt = c.type;
    index.llVal = c.bits;
    // Starting from a non-null pointer proves that get_Item itself clears the result when it finds
    // no item.
    IDispatch* item = reinterpret_cast<IDispatch*>(&index);  // not null before the call
    EXPECT_EQ(c.result, collection->get_Item(index, &item)) << c.name;
    if (c.item < 0) {
      EXPECT_EQ(nullptr, item) << c.name;
      continue;
    }
    EXPECT_EQ(static_cast<IDispatch*>(paths[c.item]), item) << c.name;
    EXPECT_EQ(3u, references(paths[c.item])) << "mine, the collection's and the caller's";
    item->Release();
  }
  LONG count = 0;
  ASSERT_EQ(S_OK, collection->get_Count(&count));
  EXPECT_EQ(3, count);
  // Positions start at 0 but the fixture's keys at 1, so the first key less 1 is 0.
  EXPECT_EQ(0u, collection->keyAt(0) - 1);
}

TEST_F(CollectionImplTest, TheEnumeratorKeepsItsOwnCursorAndCopies) {
  IEnumVARIANT* items = enumerator();
  EXPECT_EQ(3u, references(paths[0])) << "the enumerator holds its own copy";
  VARIANT got[5];
  for (VARIANT& v : got) {
    v.vt = VT_I4;  // stale contents the enumerator must not release
    v.lVal = 7;
  }
  ULONG fetched = 99;
  // Even a refused call must set the count, here from 99 to 0.
  EXPECT_EQ(E_INVALIDARG, items->Next(1, nullptr, &fetched));
  EXPECT_EQ(0u, fetched);

  ASSERT_EQ(S_OK, items->Skip(0));
  // Five are asked for and three exist: the call gives S_FALSE, three items, and VT_EMPTY in the
  // two slots left over.
  EXPECT_EQ(S_FALSE, items->Next(5, got, &fetched));
  EXPECT_EQ(3u, fetched);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(VT_DISPATCH, got[i].vt);
    EXPECT_EQ(static_cast<IDispatch*>(paths[i]), got[i].pdispVal);
    // Each fetched VARIANT carries its own reference; without this the count check in TearDown
    // would fail.
    VariantClear(&got[i]);
  }
  EXPECT_EQ(VT_EMPTY, got[3].vt);
  EXPECT_EQ(VT_EMPTY, got[4].vt);
  EXPECT_EQ(S_FALSE, items->Next(1, got, &fetched));
  EXPECT_EQ(0u, fetched);

  EXPECT_EQ(S_OK, items->Reset());
  // The cursor now stands at the third item, so a clone that copied it would not return paths[0]
  // below.
  EXPECT_EQ(S_OK, items->Skip(2));
  IEnumVARIANT* copy = nullptr;
  ASSERT_EQ(S_OK, items->Clone(&copy));
  EXPECT_EQ(S_FALSE, items->Skip(2)) << "one left";
  EXPECT_EQ(S_OK, copy->Next(1, got, nullptr)) << "a clone starts at the first";
  EXPECT_EQ(static_cast<IDispatch*>(paths[0]), got[0].pdispVal);
  VariantClear(&got[0]);
  // The clone has moved past the first item, so this takes the second and third and reaches the
  // end with S_OK.
  EXPECT_EQ(S_OK, copy->Next(2, got, &fetched));
  EXPECT_EQ(2u, fetched);
  VariantClear(&got[0]);
  VariantClear(&got[1]);

  collection->Release();  // the enumerators outlive the collection
  // An empty collection takes the released one's place so that TearDown still has an object to
  // release.
  collection = new CCollectionImpl(kClass_CTaskPathCollection);
  EXPECT_EQ(3u, references(paths[2])) << "mine and the two enumerators'";
  EXPECT_EQ(S_OK, copy->Reset());
  EXPECT_EQ(S_OK, copy->Next(1, got, nullptr));
  VariantClear(&got[0]);
  copy->Release();
  items->Release();
  EXPECT_EQ(E_POINTER, collection->_NewEnum(nullptr));
}

}  // namespace
