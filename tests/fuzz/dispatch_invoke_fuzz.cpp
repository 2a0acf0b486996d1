// Fuzzes the generic IDispatch with what a client may pass to Invoke: the
// input chooses the member, the flags, the argument count, named
// arguments, and each argument's type (references included) and value, on
// the test library's interface. Invoke must answer S_OK or a DISP_E_ or
// E_ code, never crash, and leave no reference or memory behind.
//
// Input: member, flags, argument count, named count, then per named
// argument its DISPID, then per argument a type byte and eight value bytes.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "platform/type_dispatch_testing.h"

namespace {

using fuzz_support::check;

const DISPID kMembers[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,         11,         12,
                           13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 0x60000017, 0x60010000, DISPID_NEWENUM,
                           999};
const VARTYPE kTypes[] = {VT_EMPTY,
                          VT_NULL,
                          VT_I2,
                          VT_I4,
                          VT_R4,
                          VT_R8,
                          VT_DATE,
                          VT_BSTR,
                          VT_DISPATCH,
                          VT_ERROR,
                          VT_BOOL,
                          VT_UNKNOWN,
                          VT_I1,
                          VT_UI1,
                          VT_UI2,
                          VT_UI4,
                          VT_I8,
                          VT_UI8,
                          VT_INT,
                          VT_UINT,
                          VT_ARRAY | VT_I4,
                          VT_ARRAY | VT_BSTR,
                          VT_RECORD};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t word() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// One argument's value of type `vt`; an object argument is `other`.
void fill(VARIANT& v, VARTYPE vt, std::uint64_t bits, IDispatch* other) {
  VariantInit(&v);
  v.vt = vt;
  if (vt & VT_ARRAY) {
    const ULONG n = static_cast<ULONG>(bits % 7);
    v.parray = SafeArrayCreateVector(static_cast<VARTYPE>(vt & VT_TYPEMASK), static_cast<LONG>(bits >> 8 & 3), n);
    check(v.parray != nullptr);
    if ((vt & VT_TYPEMASK) == VT_BSTR) {
      for (ULONG i = 0; i < n; ++i) static_cast<BSTR*>(v.parray->pvData)[i] = platform::bstr_from_utf8("x");
    }
  } else if (vt == VT_BSTR) {
    char text[9] = {};
    std::memcpy(text, &bits, 8);
    v.bstrVal = SysAllocStringByteLen(text, static_cast<UINT>(bits % 9));
  } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    v.pdispVal = bits & 1 ? other : nullptr;
    if (v.pdispVal) v.pdispVal->AddRef();
  } else {
    std::memcpy(&v.llVal, &bits, 8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const DISPID member = kMembers[in.byte() % (sizeof kMembers / sizeof kMembers[0])];
  const WORD flags = in.byte() & 0xF;
  const UINT count = in.byte() % 8;
  const UINT named = count ? in.byte() % (count + 1) : 0;

  dispatch_test::Types* types = new dispatch_test::Types;
  dispatch_test::Types* other = new dispatch_test::Types;
  std::vector<DISPID> names(named + 1);
  for (UINT i = 0; i < named; ++i) names[i] = static_cast<signed char>(in.byte()) % 6;
  // Values, and what references point to.
  std::vector<VARIANT> args(count + 1), targets(count + 1);
  for (UINT i = 0; i < count; ++i) {
    const std::uint8_t type = in.byte();
    const VARTYPE vt = kTypes[(type & 0x7F) % (sizeof kTypes / sizeof kTypes[0])];
    const std::uint64_t bits = in.word();
    if (type & 0x80 && vt != VT_EMPTY && vt != VT_NULL && vt != VT_RECORD) {
      fill(targets[i], vt, bits, other);  // by reference, to a value of its type or inside a VARIANT
      VariantInit(&args[i]);
      if (bits & 2) {
        args[i].vt = VT_BYREF | VT_VARIANT;
        args[i].pvarVal = &targets[i];
      } else {
        args[i].vt = static_cast<VARTYPE>(VT_BYREF | vt);
        args[i].byref = bits & 4 ? nullptr : static_cast<void*>(&targets[i].llVal);
      }
    } else {
      fill(args[i], vt == VT_RECORD ? VT_EMPTY : vt, bits, other);
      VariantInit(&targets[i]);
    }
  }

  DISPPARAMS params{args.data(), names.data(), count, named};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO exception;
  std::memset(&exception, 0, sizeof exception);
  UINT arg_error = 0;
  const HRESULT hr = types->Invoke(member, IID_NULL, 0, flags, &params, &result, &exception, &arg_error);
  const std::uint32_t code = static_cast<std::uint32_t>(hr);
  check(hr == S_OK || (code >> 16) == 0x8002 || hr == E_INVALIDARG || hr == E_POINTER || hr == E_OUTOFMEMORY);
  if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) check(arg_error < count);

  VariantClear(&result);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  for (UINT i = 0; i < count; ++i) {
    if (!(args[i].vt & VT_BYREF)) VariantClear(&args[i]);
    VariantClear(&targets[i]);  // a reference's value, replaced or not
  }
  check(types->Release() == 0);
  check(other->Release() == 0);  // every reference the call took was given back
  IErrorInfo* left = nullptr;
  if (GetErrorInfo(0, &left) == S_OK) left->Release();
  return 0;
}
