/*
 * Implements the test coclass as a plain store of values, one field for each property, plus a few
 * methods whose results are easy to predict. Calls arrive through the virtual members of the
 * generated CTypesSurface. Simple values pass through the shared helpers out and in, while
 * strings, interfaces, VARIANTs and arrays are copied or counted so that caller and object never
 * own the same resource. Methods signal failure by HRESULT, and Fail also sets this thread's error
 * information.
 */
#pragma once
// The test library's class (type_dispatch_test.types), for the tests, the
// fuzz target and the benchmark of the generic IDispatch: every member
// does what its name says, and Fail leaves error information.

#include <cstdio>
#include <string>

#include "platform/error_info.h"
#include "platform/safe_array.h"
#include "platform/type_dispatch_test_types.h"

namespace dispatch_test {

class Types final : public CTypesSurface {
 public:
  // The module may be null, as it is when a test does not count objects. SafeArrayPutElement
  // copies each BSTR, so the scoped strings can free their own when the constructor ends. The
  // array then holds "alpha" at index 0 and "beta" at 1.
  explicit Types(platform::ModuleCount* module = nullptr) : CTypesSurface(module) {
    VariantInit(&value_);
    names_ = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG i = 0;
    platform::ScopedBstr a("alpha"), b("beta");
    SafeArrayPutElement(names_, &i, a.get());
    i = 1;
    SafeArrayPutElement(names_, &i, b.get());
  }
  // Releases what the raw members own. SafeArrayDestroy also frees the strings in the array, and
  // text_ frees itself.
  ~Types() override {
    VariantClear(&value_);
    SafeArrayDestroy(names_);
    if (object_) object_->Release();
    if (unknown_) unknown_->Release();
  }

  HRESULT get_Text(BSTR* v) override { return out(v, text_.get() ? SysAllocString(text_.get()) : nullptr); }
  // The caller keeps its BSTR, so the object stores a copy. A null string is stored as null.
  HRESULT put_Text(BSTR v) override {
    text_.reset(v ? SysAllocStringLen(v, SysStringLen(v)) : nullptr);
    return S_OK;
  }
  HRESULT get_Flag(VARIANT_BOOL* v) override { return out(v, flag_); }
  HRESULT put_Flag(VARIANT_BOOL v) override { return in(flag_, v); }
  HRESULT get_Long(LONG* v) override { return out(v, long_); }
  HRESULT put_Long(LONG v) override { return in(long_, v); }
  HRESULT get_ULong(ULONG* v) override { return out(v, ulong_); }
  HRESULT put_ULong(ULONG v) override { return in(ulong_, v); }
  HRESULT get_Short(SHORT* v) override { return out(v, short_); }
  HRESULT put_Short(SHORT v) override { return in(short_, v); }
  HRESULT get_UShort(USHORT* v) override { return out(v, ushort_); }
  HRESULT put_UShort(USHORT v) override { return in(ushort_, v); }
  HRESULT get_Int(INT* v) override { return out(v, int_); }
  HRESULT put_Int(INT v) override { return in(int_, v); }
  HRESULT get_UInt(UINT* v) override { return out(v, uint_); }
  HRESULT put_UInt(UINT v) override { return in(uint_, v); }
  HRESULT get_Byte(BYTE* v) override { return out(v, byte_); }
  HRESULT put_Byte(BYTE v) override { return in(byte_, v); }
  HRESULT get_Float(FLOAT* v) override { return out(v, float_); }
  HRESULT put_Float(FLOAT v) override { return in(float_, v); }
  HRESULT get_Double(DOUBLE* v) override { return out(v, double_); }
  HRESULT put_Double(DOUBLE v) override { return in(double_, v); }
  HRESULT get_Date(DATE* v) override { return out(v, date_); }
  HRESULT put_Date(DATE v) override { return in(date_, v); }
  HRESULT get_Int64(LONGLONG* v) override { return out(v, int64_); }
  HRESULT put_Int64(LONGLONG v) override { return in(int64_, v); }
  HRESULT get_Object(IDispatch** v) override {
    if (object_) object_->AddRef();
    return out(v, object_);
  }
  // The new object is counted before the old one is released. If the same object is put again and
  // this holds its last reference, the other order would destroy it while it is being stored.
  HRESULT put_Object(IDispatch* v) override {
    if (v) v->AddRef();
    if (object_) object_->Release();
    object_ = v;
    return S_OK;
  }
  HRESULT get_Unknown(IUnknown** v) override {
    if (unknown_) unknown_->AddRef();
    return out(v, unknown_);
  }
  // Keeps the same order as put_Object, for the same reason.
  HRESULT put_Unknown(IUnknown* v) override {
    if (v) v->AddRef();
    if (unknown_) unknown_->Release();
    unknown_ = v;
    return S_OK;
  }
  HRESULT get_Shade(Colour* v) override { return out(v, shade_); }
  HRESULT put_Shade(Colour v) override { return in(shade_, v); }
  HRESULT get_Span(Pair* v) override { return out(v, span_); }
  HRESULT put_Span(Pair v) override { return in(span_, v); }
  HRESULT get_Value(VARIANT* v) override {
    if (!v) return E_POINTER;
    // VariantCopy clears its destination first. An out VARIANT may hold anything on entry, so it
    // has to be made empty before that.
    VariantInit(v);
    return VariantCopy(v, &value_);
  }
  // VariantCopy frees the old value and copies the new one deeply, so v stays the caller's to
  // clear.
  HRESULT put_Value(VARIANT v) override { return VariantCopy(&value_, &v); }
  // The caller gets a copy of the array to destroy, and the object's own stays unchanged.
  HRESULT get_Names(SAFEARRAY** v) override {
    if (!v) return E_POINTER;
    return SafeArrayCopy(names_, v);
  }
  HRESULT get_Item(LONG index, BSTR* v) override {
    if (index < 0) return E_INVALIDARG;
    return out(v, platform::bstr_from_utf8("item " + std::to_string(index)));
  }
  HRESULT Join(BSTR prefix, LONG count, DOUBLE scale, BSTR* joined) override {
    // The buffer bounds the output: a very large scale is cut to 31 characters instead of running
    // over. Rounding to no decimals turns 0.2 into "2".
    char tenfold[32];
    std::snprintf(tenfold, sizeof tenfold, "%.0f", scale * 10);
    return out(joined, platform::bstr_from_utf8(platform::utf8_from_bstr(prefix) + ":" + std::to_string(count) + ":" +
                                                tenfold));
  }
  // Splits by UTF-16 unit and not by character, so a surrogate pair is cut in two. Empty text
  // gives an empty head and a rest of 0; the size test keeps the unsigned subtraction from
  // wrapping.
  HRESULT Split(BSTR text, BSTR* head, LONG* rest) override {
    if (!head || !rest) return E_POINTER;
    const std::u16string units = platform::u16_from_bstr(text);
    *head = platform::bstr_from_u16(units.substr(0, 1));
    *rest = static_cast<LONG>(units.size() > 0 ? units.size() - 1 : 0);
    return S_OK;
  }
  HRESULT Fail(LONG code) override {
    // The error information is set before returning, because the dispatcher collects it from this
    // thread once it sees the failure.
    platform::set_error_info(GUID(), "DispatchTest.Types.1", "failed with " + std::to_string(code));
    return code < 0 ? code : E_FAIL;  // a failure whatever the caller asks
  }
  HRESULT Nothing() override { return S_OK; }
  HRESULT Later(LONG* depth) override { return out(depth, 2); }

 private:
  // Two type parameters let the value convert to the target, as when the int 2 goes to a LONG. A
  // BSTR or interface pointer passed here becomes the caller's.
  template <typename T, typename U>
  static HRESULT out(T* to, U value) {
    if (!to) return E_POINTER;
    *to = value;
    return S_OK;
  }
  // The single type parameter makes field and argument agree exactly, so a mismatch with the
  // generated signature does not compile.
  template <typename T>
  static HRESULT in(T& to, T value) {
    to = value;
    return S_OK;
  }

  platform::ScopedBstr text_;
  VARIANT_BOOL flag_ = VARIANT_FALSE;
  LONG long_ = 0;
  ULONG ulong_ = 0;
  SHORT short_ = 0;
  USHORT ushort_ = 0;
  INT int_ = 0;
  UINT uint_ = 0;
  BYTE byte_ = 0;
  FLOAT float_ = 0;
  DOUBLE double_ = 0;
  DATE date_ = 0;
  LONGLONG int64_ = 0;
  // Counted references, null until a put stores an object.
  IDispatch* object_ = nullptr;
  IUnknown* unknown_ = nullptr;
  Colour shade_ = Red;
  Pair span_{};
  // Has no initializer of its own; the constructor's VariantInit must run before anything copies
  // to it or clears it.
  VARIANT value_;
  SAFEARRAY* names_ = nullptr;
};

}  // namespace dispatch_test
