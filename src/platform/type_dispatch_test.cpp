/*
 * Drives a generated COM test object through its IDispatch and checks what the generic dispatcher
 * does with names, arguments, results and errors. The fixture packs arguments the way Invoke wants
 * them, finds the DISPID by name for each packed call, and keeps the VARIANTs so they stay valid
 * until the test ends. Tests that need named arguments, odd flags or malformed DISPPARAMS go round
 * the helpers and call Invoke with a literal DISPID. The last two tests use no fixture, since they
 * check object lifetime, interface identity and type information, and release their references
 * themselves.
 */
#include "platform/type_dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/automation_date.h"
#include "platform/error_info.h"
#include "platform/safe_array.h"
#include "platform/type_dispatch_testing.h"

namespace {

using namespace dispatch_test;

VARIANT var_long(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}
VARIANT var_double(double v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}
// The VARIANT owns the new BSTR, so it needs exactly one VariantClear. Passing it to the fixture's
// call or put hands over that duty.
VARIANT var_text(const std::string& v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = platform::bstr_from_utf8(v);
  return x;
}

class DispatchTest : public ::testing::Test {
 protected:
  // VariantClear frees nothing behind a VT_BYREF value, so a test that passes a BSTR by reference
  // still has to free that string itself. The one Release matches the reference the object is
  // created with.
  ~DispatchTest() override {
    for (VARIANT& v : owned_) VariantClear(&v);
    object_->Release();
  }

  // Uses EXPECT and not ASSERT because the function returns a value. After a failed lookup the
  // test goes on with whatever DISPID was written, and the streamed name tells which member was
  // meant.
  DISPID id(const std::string& name) {
    std::u16string units = platform::utf16_from_utf8(name);
    LPOLESTR names[] = {&units[0]};
    DISPID dispid = 0;
    EXPECT_EQ(S_OK, object_->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid)) << name;
    return dispid;
  }
  // Arguments in call order; they are kept and cleared by the fixture.
  HRESULT call(const std::string& name, WORD flags, std::vector<VARIANT> args, VARIANT* result = nullptr,
               UINT* arg_error = nullptr, EXCEPINFO* exception = nullptr) {
    // DISPPARAMS holds the last argument first. The reversed VARIANTs are bitwise copies that
    // share BSTRs and pointers with args, so only the copies in owned_ may be cleared.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    // Ownership is taken before the call, so the arguments are freed even when Invoke fails.
    owned_.insert(owned_.end(), args.begin(), args.end());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    return object_->Invoke(id(name), IID_NULL, 0, flags, &params, result, exception, arg_error);
  }
  // A property put has to name its new value DISPID_PROPERTYPUT, which is why this does not go
  // through call, whose arguments are all positional. The value belongs to the fixture afterwards,
  // whether or not the put succeeds.
  HRESULT put(const std::string& name, VARIANT value) {
    owned_.push_back(value);
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &named, 1, 1};
    return object_->Invoke(id(name), IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
  }
  // The returned VARIANT is a bitwise copy of the one kept in owned_. A test may read its string,
  // array or interface pointer until the fixture ends, but must not clear it.
  VARIANT get(const std::string& name) {
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(S_OK, call(name, DISPATCH_PROPERTYGET, {}, &result)) << name;
    owned_.push_back(result);
    return result;
  }

  // Both pointers mean the same object and share one reference: types_ has the concrete type,
  // object_ is the interface the tests call through.
  Types* types_ = new Types;
  IDispatch* object_ = types_;
  std::vector<VARIANT> owned_;
};

// Most values sit at the edge of their type, such as 4294967295 for ULong and -32768 for Short, so
// a conversion through a narrower type or one of the wrong sign would show. Shade, an enumeration,
// is expected back as VT_I4.
TEST_F(DispatchTest, EveryPropertyTypeGoesInAndComesBackCoercedFromText) {
  struct Case {
    const char* name;
    const char* put;  // given as text, so every put is coerced
    VARTYPE vt;
    const char* got;  // the value read back, as text
  } cases[] = {
      {"Text", "hello", VT_BSTR, "hello"},
      {"Flag", "true", VT_BOOL, "True"},
      {"Long", "-2147483648", VT_I4, "-2147483648"},
      {"ULong", "4294967295", VT_UI4, "4294967295"},
      {"Short", "-32768", VT_I2, "-32768"},
      {"UShort", "65535", VT_UI2, "65535"},
      {"Int", "123456", VT_INT, "123456"},
      {"UInt", "3000000000", VT_UINT, "3000000000"},
      {"Byte", "255", VT_UI1, "255"},
      {"Float", "1.5", VT_R4, "1.5"},
      {"Double", "2.25e3", VT_R8, "2250"},
      {"Date", "2000-01-01 06:00", VT_DATE, "2000-01-01 06:00:00"},
      {"Int64", "9223372036854775807", VT_I8, "9223372036854775807"},
      {"Shade", "2", VT_I4, "2"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(S_OK, put(c.name, var_text(c.put))) << c.name;
    VARIANT got = get(c.name);
    EXPECT_EQ(c.vt, got.vt) << c.name;
    VARIANT text;
    VariantInit(&text);
    // Turning each result back into text lets one table check every type. The vt is compared
    // separately, because the text alone would not tell a VT_I2 from a VT_I4.
    ASSERT_EQ(S_OK, VariantChangeType(&text, &got, 0, VT_BSTR)) << c.name;
    EXPECT_EQ(c.got, platform::utf8_from_bstr(text.bstrVal)) << c.name;
    VariantClear(&text);
  }
  // An automation date counts days from 30 December 1899. 1 January 2000 is day 36526 and 06:00 is
  // a quarter of a day, hence 36526.25.
  EXPECT_EQ(36526.25, get("Date").date);
}

TEST_F(DispatchTest, InterfacesRecordsVariantsAndArrays) {
  Types* other = new Types;
  VARIANT object;
  VariantInit(&object);
  object.vt = VT_DISPATCH;
  object.pdispVal = other;  // the fixture's clear releases this reference
  VARIANT copy;
  VariantInit(&copy);
  // VariantCopy adds a reference, so object and copy each own one. That is needed because each put
  // hands its VARIANT to the fixture, which releases both.
  VariantCopy(&copy, &object);
  ASSERT_EQ(S_OK, put("Object", object));
  ASSERT_EQ(S_OK, put("Unknown", copy));  // a VT_DISPATCH becomes the IUnknown
  EXPECT_EQ(static_cast<IDispatch*>(other), get("Object").pdispVal);
  VARIANT unknown = get("Unknown");
  EXPECT_EQ(VT_UNKNOWN, unknown.vt);
  // The expected pointer is reached through IDispatch, so it is the IUnknown base of the very
  // interface that was put in.
  EXPECT_EQ(static_cast<IUnknown*>(static_cast<IDispatch*>(other)), unknown.punkVal);

  // The record travels as an array of its five (here two) fields.
  VARIANT span;
  VariantInit(&span);
  span.vt = VT_ARRAY | VT_I4;
  // The lower bound is 1 and not 0, so this also shows that a record is accepted by its number of
  // elements and not by where its indexes start. pvData[0] is the first element whatever the
  // bound.
  span.parray = SafeArrayCreateVector(VT_I4, 1, 2);
  static_cast<LONG*>(span.parray->pvData)[0] = 7;
  static_cast<LONG*>(span.parray->pvData)[1] = -9;
  ASSERT_EQ(S_OK, put("Span", span));
  VARIANT back = get("Span");
  ASSERT_EQ(VT_ARRAY | VT_I4, back.vt);
  EXPECT_EQ(7, static_cast<LONG*>(back.parray->pvData)[0]);
  EXPECT_EQ(-9, static_cast<LONG*>(back.parray->pvData)[1]);
  VARIANT short_span;
  VariantInit(&short_span);
  short_span.vt = VT_ARRAY | VT_I4;
  // One element cannot fill a record of two fields, so the put is refused as a type mismatch.
  short_span.parray = SafeArrayCreateVector(VT_I4, 0, 1);
  EXPECT_EQ(DISP_E_TYPEMISMATCH, put("Span", short_span));

  // A property declared as VARIANT has no type to coerce to, so the VT_R8 comes back as it went
  // in. 0.5 is exact in binary and can be compared with EXPECT_EQ.
  ASSERT_EQ(S_OK, put("Value", var_double(0.5)));
  EXPECT_EQ(VT_R8, get("Value").vt);
  EXPECT_EQ(0.5, get("Value").dblVal);

  VARIANT names = get("Names");
  ASSERT_EQ(VT_ARRAY | VT_BSTR, names.vt);
  // The array starts at index 0, so 1 is the second name. SafeArrayGetElement gives a copy of the
  // BSTR, which is freed below.
  LONG i = 1;
  BSTR second = nullptr;
  ASSERT_EQ(S_OK, SafeArrayGetElement(names.parray, &i, &second));
  EXPECT_EQ("beta", platform::utf8_from_bstr(second));
  SysFreeString(second);
}

TEST_F(DispatchTest, MethodsGiveRetvalAndOutValues) {
  VARIANT result;
  VariantInit(&result);
  // The text "12" is coerced to the LONG count and the long 3 to the DOUBLE scale. Join prints ten
  // times the scale, so 3 becomes 30.
  ASSERT_EQ(S_OK, call("Join", DISPATCH_METHOD, {var_text("p"), var_text("12"), var_long(3)}, &result));
  EXPECT_EQ(VT_BSTR, result.vt);
  EXPECT_EQ("p:12:30", platform::utf8_from_bstr(result.bstrVal));
  VariantClear(&result);
  // A caller that does not want the result gets nothing to free.
  EXPECT_EQ(S_OK, call("Join", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {var_text("p"), var_long(1), var_long(1)}));

  // [out] arguments by reference of their own type, or of a VARIANT.
  BSTR head = platform::bstr_from_utf8("old");  // freed when replaced
  VARIANT rest_holder;
  VariantInit(&rest_holder);
  VARIANT by_head, by_rest;
  VariantInit(&by_head);
  by_head.vt = VT_BYREF | VT_BSTR;
  by_head.pbstrVal = &head;
  VariantInit(&by_rest);
  by_rest.vt = VT_BYREF | VT_VARIANT;
  by_rest.pvarVal = &rest_holder;
  // The text is one character outside the basic plane followed by z, which makes three UTF-16
  // units. Split puts the first unit in head and the number of those left, 2, in rest.
  ASSERT_EQ(S_OK, call("Split", DISPATCH_METHOD, {var_text("\xF0\x9F\x98\x80z"), by_head, by_rest}));
  EXPECT_EQ(1u, SysStringLen(head));  // the first unit of a surrogate pair
  // The holder went in empty and takes the declared type of the parameter, a LONG.
  EXPECT_EQ(VT_I4, rest_holder.vt);
  EXPECT_EQ(2, rest_holder.lVal);
  SysFreeString(head);

  // The derived interface's member, with its automatic DISPID.
  EXPECT_EQ(0x60010000, id("later"));
  // Nothing belongs to the base interface. The automatic numbers differ in the high word: 0x6000
  // for the base, 0x6001 for the interface derived from it.
  EXPECT_EQ(0x60000017, id("Nothing"));
  EXPECT_EQ(2, [&] {
    VARIANT r;
    VariantInit(&r);
    call("Later", DISPATCH_METHOD, {}, &r);
    return r.lVal;
  }());
  // A parameterised property.
  VARIANT item;
  VariantInit(&item);
  // The index is declared as LONG, so the text "4" is coerced just as a method's argument would
  // be.
  ASSERT_EQ(S_OK, call("Item", DISPATCH_PROPERTYGET, {var_text("4")}, &item));
  EXPECT_EQ("item 4", platform::utf8_from_bstr(item.bstrVal));
  VariantClear(&item);
}

// After the member's name, the further names are looked up among its parameters and give
// zero-based positions: prefix is 0, count 1 and scale 2. One unknown name makes the whole call
// fail, yet the names that were found still get their ids.
TEST_F(DispatchTest, NamesAreFoundWithoutRegardToCaseWithParameterPositions) {
  std::u16string member = u"jOIN", first = u"SCALE", second = u"nope";
  LPOLESTR names[] = {&member[0], &first[0], &second[0]};
  DISPID ids[3] = {};
  EXPECT_EQ(DISP_E_UNKNOWNNAME, object_->GetIDsOfNames(IID_NULL, names, 3, 0, ids));
  EXPECT_EQ(20, ids[0]);
  EXPECT_EQ(2, ids[1]);
  EXPECT_EQ(DISPID_UNKNOWN, ids[2]);
  // Joint begins with the whole of Join, so a comparison that stopped at the end of the shorter
  // name would wrongly match.
  std::u16string unknown = u"Joint";
  LPOLESTR missing[] = {&unknown[0]};
  EXPECT_EQ(DISP_E_UNKNOWNNAME, object_->GetIDsOfNames(IID_NULL, missing, 1, 0, ids));
  EXPECT_EQ(DISPID_UNKNOWN, ids[0]);
  EXPECT_EQ(E_POINTER, object_->GetIDsOfNames(IID_NULL, names, 1, 0, nullptr));

  // Named arguments in any order.
  VARIANT args[3] = {var_double(0.2), var_long(5), var_text("n")};
  owned_.insert(owned_.end(), args, args + 3);
  DISPID named[] = {2, 1};  // scale, count; the prefix comes first, positionally
  DISPPARAMS params{args, named, 3, 2};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(S_OK, object_->Invoke(20, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
  EXPECT_EQ("n:5:2", platform::utf8_from_bstr(result.bstrVal));
  VariantClear(&result);
}

TEST_F(DispatchTest, BadCallsGiveTheirCodesAndTheArgumentIndex) {
  // Starts at a value that no argument index here can have, so an index left unwritten would be
  // noticed.
  UINT arg = 99;
  EXPECT_EQ(DISP_E_BADPARAMCOUNT, call("Join", DISPATCH_METHOD, {var_text("p"), var_long(1)}));
  EXPECT_EQ(DISP_E_TYPEMISMATCH,
            call("Join", DISPATCH_METHOD, {var_text("p"), var_text("x"), var_long(1)}, nullptr, &arg));
  EXPECT_EQ(1u, arg);  // rgvarg is in reverse: the middle one
  // 3e9 is a number but lies above 2147483647, the largest LONG, so the answer is overflow and not
  // type mismatch.
  EXPECT_EQ(DISP_E_OVERFLOW,
            call("Join", DISPATCH_METHOD, {var_text("p"), var_double(3e9), var_long(1)}, nullptr, &arg));
  EXPECT_EQ(DISP_E_TYPEMISMATCH, put("Object", var_long(1)));
  EXPECT_EQ(DISP_E_OVERFLOW, put("Byte", var_long(256)));
  // Out arguments must be references; a null reference is E_POINTER.
  EXPECT_EQ(DISP_E_TYPEMISMATCH,
            call("Split", DISPATCH_METHOD, {var_text("a"), var_long(0), var_long(0)}, nullptr, &arg));
  VARIANT null_ref;
  VariantInit(&null_ref);
  null_ref.vt = VT_BYREF | VT_BSTR;
  // This target is valid and of the declared type, which leaves the other reference as the only
  // one in question.
  LONG rest = 0;
  VARIANT rest_ref;
  VariantInit(&rest_ref);
  rest_ref.vt = VT_BYREF | VT_I4;
  rest_ref.plVal = &rest;
  EXPECT_EQ(E_POINTER, call("Split", DISPATCH_METHOD, {var_text("a"), null_ref, rest_ref}));

  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
            object_->Invoke(999, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));
  // The lookup goes by flags as well as by DISPID, so asking for a put where no member answers one
  // is a missing member.
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
            object_->Invoke(19, IID_NULL, 0, DISPATCH_PROPERTYPUT, &none, nullptr, nullptr, nullptr));
  // The riid argument of Invoke is reserved and has to be IID_NULL, so even a real interface id is
  // refused.
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
            object_->Invoke(22, IID_IDispatch, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, object_->Invoke(22, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr));
  // A put whose value is not named DISPID_PROPERTYPUT.
  VARIANT value = var_long(1);
  DISPPARAMS positional{&value, nullptr, 1, 0};
  EXPECT_EQ(DISP_E_PARAMNOTFOUND,
            object_->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYPUT, &positional, nullptr, nullptr, nullptr));
  // Both named arguments claim parameter 1. The index reported is 1, the second of the two in
  // rgvarg, where the repetition is found.
  DISPID twice[] = {1, 1};
  VARIANT three[] = {var_long(1), var_long(2), var_long(3)};
  DISPPARAMS repeated{three, twice, 3, 2};
  EXPECT_EQ(DISP_E_PARAMNOTFOUND, object_->Invoke(20, IID_NULL, 0, DISPATCH_METHOD, &repeated, nullptr, nullptr, &arg));
  EXPECT_EQ(1u, arg);
}

TEST_F(DispatchTest, AFailingMemberGivesDispExceptionWithItsErrorInformation) {
  EXCEPINFO exception;
  EXPECT_EQ(DISP_E_EXCEPTION,
            call("Fail", DISPATCH_METHOD, {var_long(static_cast<LONG>(0x80040017))}, nullptr, nullptr, &exception));
  EXPECT_EQ(static_cast<SCODE>(0x80040017), exception.scode);
  EXPECT_EQ("DispatchTest.Types.1", platform::utf8_from_bstr(exception.bstrSource));
  EXPECT_EQ("failed with -2147221481", platform::utf8_from_bstr(exception.bstrDescription));
  // The strings in an EXCEPINFO belong to the caller. SysFreeString accepts null, so a field that
  // was not filled needs no test.
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  IErrorInfo* left = nullptr;
  EXPECT_EQ(S_FALSE, GetErrorInfo(0, &left));  // taken into the EXCEPINFO
  // An [out, retval] member that fails leaves no value behind.
  VARIANT result;
  VariantInit(&result);
  // get_Item refuses a negative index before it writes its out value.
  EXPECT_EQ(DISP_E_EXCEPTION, call("Item", DISPATCH_PROPERTYGET, {var_long(-1)}, &result));
  EXPECT_EQ(VT_EMPTY, result.vt);
}

TEST(DispatchObjectTest, AnswersItsInterfacesAndCountsItsLife) {
  platform::ModuleCount module;
  Types* types = new Types(&module);
  EXPECT_EQ(1, module.count());
  struct Case {
    const IID* iid;
    HRESULT expected;
  } cases[] = {{&IID_IUnknown, S_OK},
               {&IID_IDispatch, S_OK},
               {&IID_ITypes, S_OK},
               {&IID_ITypes2, S_OK},
               {&IID_ISupportErrorInfo, S_OK},
               {&IID_IProvideClassInfo, S_OK},
               {&IID_IClassFactory, E_NOINTERFACE},
               {&IID_IErrorInfo, E_NOINTERFACE},
               {&IID_IEnumVARIANT, E_NOINTERFACE}};
  for (const Case& c : cases) {
    // Starts as a non-null pointer, so the check for null below shows that a refused
    // QueryInterface really clears it.
    void* got = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.expected, types->QueryInterface(*c.iid, &got));
    if (c.expected == S_OK) {
      // Every COM interface begins with the IUnknown methods, so the pointer can be released
      // without knowing which interface it is.
      static_cast<IUnknown*>(got)->Release();
    } else {
      EXPECT_EQ(nullptr, got);
    }
  }
  ISupportErrorInfo* support = nullptr;
  ASSERT_EQ(S_OK, types->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)));
  // Error information is promised for ITypes2, and not for ITypes, although the object implements
  // both.
  EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_ITypes2));
  EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_ITypes));
  // The same object whichever interface asks for IUnknown.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  support->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  types->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  // COM defines object identity by this pointer: each interface of an object must answer
  // IID_IUnknown with the same address.
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
  support->Release();
  // The module counts living objects, not references, so the queries above leave it at 1. It falls
  // to 0 only when the last Release destroys the object.
  EXPECT_EQ(1, module.count());
  EXPECT_EQ(0u, types->Release());
  EXPECT_EQ(0, module.count());
}

TEST(DispatchObjectTest, ClassInformationDescribesTheCoclassAndItsInterfaces) {
  Types* types = new Types;
  IProvideClassInfo* provide = nullptr;
  ASSERT_EQ(S_OK, types->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&provide)));
  EXPECT_EQ(E_POINTER, provide->GetClassInfo(nullptr));
  ITypeInfo* info = nullptr;
  ASSERT_EQ(S_OK, provide->GetClassInfo(&info));
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
  EXPECT_EQ(CLSID_CTypes, attr->guid);
  EXPECT_EQ(TKIND_COCLASS, attr->typekind);
  EXPECT_EQ(2, attr->cImplTypes);
  // An attribute block goes back to the type information that gave it out, before attr is used
  // again for the interface.
  info->ReleaseTypeAttr(attr);
  BSTR name = nullptr;
  ASSERT_EQ(S_OK, info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr));
  EXPECT_EQ("CTypes", platform::utf8_from_bstr(name));
  SysFreeString(name);
  INT flags = 0;
  // The implemented type at index 0 is the default interface, the one whose id is compared with
  // IID_ITypes2 below.
  ASSERT_EQ(S_OK, info->GetImplTypeFlags(0, &flags));
  EXPECT_EQ(IMPLTYPEFLAG_FDEFAULT, flags);
  HREFTYPE ref = 0;
  // A coclass names its interfaces by handle. The handle means something only to the type
  // information that gave it, so info is also the one asked to resolve it.
  ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(0, &ref));
  ITypeInfo* iface = nullptr;
  ASSERT_EQ(S_OK, info->GetRefTypeInfo(ref, &iface));
  ASSERT_EQ(S_OK, iface->GetTypeAttr(&attr));
  EXPECT_EQ(IID_ITypes2, attr->guid);
  // The 7 is three IUnknown slots plus four of IDispatch. With 44 members that is 51 slots, or 408
  // bytes where a pointer takes 8.
  EXPECT_EQ((7 + 44) * sizeof(void*), attr->cbSizeVft);  // IUnknown, IDispatch, 43 + 1 members
  iface->ReleaseTypeAttr(attr);
  // Join is inherited from the base interface, so the lookup by DISPID has to search the bases
  // too.
  ASSERT_EQ(S_OK, iface->GetDocumentation(20, &name, nullptr, nullptr, nullptr));
  EXPECT_EQ("Join", platform::utf8_from_bstr(name));
  SysFreeString(name);
  iface->Release();
  info->Release();
  provide->Release();
  types->Release();
}

}  // namespace
