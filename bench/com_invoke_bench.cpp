// Calls through the generic IDispatch beside the same calls through the
// vtable, on the platform's test library: a property get (a long) and a
// three-argument method (text, long, double; a text result). The Invoke
// path looks the member up, coerces each argument and copies the result.
#include <benchmark/benchmark.h>

#include "platform/type_dispatch_testing.h"
#include "ratio_reporter.h"

namespace {

// The reference calls go through the interface, as a client's do: a
// pointer the compiler cannot see through, so the call stays virtual.
struct Object {
  Object() {
    benchmark::DoNotOptimize(types);
    benchmark::ClobberMemory();
  }
  ~Object() { types->Release(); }
  dispatch_test::ITypes2* types = new dispatch_test::Types;
};

}  // namespace

static void BM_VtableGetLong(benchmark::State& state) {
  Object o;
  o.types->put_Long(42);
  for (auto _ : state) {
    LONG value = 0;
    benchmark::DoNotOptimize(o.types->get_Long(&value));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_VtableGetLong);

static void BM_InvokeGetLong(benchmark::State& state) {
  Object o;
  o.types->put_Long(42);
  IDispatch* dispatch = o.types;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  for (auto _ : state) {
    VARIANT result;
    VariantInit(&result);
    benchmark::DoNotOptimize(dispatch->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
    benchmark::DoNotOptimize(result.lVal);
  }
}
BENCHMARK(BM_InvokeGetLong);

static void BM_VtableJoin(benchmark::State& state) {
  Object o;
  BSTR prefix = platform::bstr_from_utf8("prefix");
  for (auto _ : state) {
    BSTR joined = nullptr;
    benchmark::DoNotOptimize(o.types->Join(prefix, 12, 0.5, &joined));
    SysFreeString(joined);
  }
  SysFreeString(prefix);
}
BENCHMARK(BM_VtableJoin);

static void BM_InvokeJoin(benchmark::State& state) {
  Object o;
  IDispatch* dispatch = o.types;
  VARIANT args[3];
  VariantInit(&args[0]);  // reversed: the double, the long, the text
  args[0].vt = VT_R8;
  args[0].dblVal = 0.5;
  VariantInit(&args[1]);
  args[1].vt = VT_I4;
  args[1].lVal = 12;
  VariantInit(&args[2]);
  args[2].vt = VT_BSTR;
  args[2].bstrVal = platform::bstr_from_utf8("prefix");
  DISPPARAMS params{args, nullptr, 3, 0};
  for (auto _ : state) {
    VARIANT result;
    VariantInit(&result);
    benchmark::DoNotOptimize(dispatch->Invoke(20, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
    VariantClear(&result);
  }
  VariantClear(&args[2]);
}
BENCHMARK(BM_InvokeJoin);

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv,
                                    {{"BM_InvokeGetLong", "BM_VtableGetLong"}, {"BM_InvokeJoin", "BM_VtableJoin"}});
}
