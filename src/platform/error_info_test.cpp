/*
 * Checks the per-thread slot and the error object separately. The first test drives set_error_info
 * and reads back through description_taken, which empties the slot as it reads, so the order of
 * the expectations matters. The second fills an object directly and never touches the slot.
 */
#include "platform/error_info.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

std::string description_taken() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK) return "<none>";
  BSTR text = nullptr;
  info->GetDescription(&text);
  // The text is a separate copy, so it outlives this release and is freed on its own.
  info->Release();
  std::string result = platform::utf8_from_bstr(text);
  SysFreeString(text);
  return result;
}

TEST(ErrorInfoTest, OneSlotPerThreadEmptiedByReading) {
  ASSERT_EQ(S_OK, platform::set_error_info(GUID(), "Source.1", "first"));
  ASSERT_EQ(S_OK, platform::set_error_info(GUID(), "Source.1", "second"));  // replaces
  std::string other;
  std::thread([&] { other = description_taken(); }).join();
  EXPECT_EQ("<none>", other);
  EXPECT_EQ("second", description_taken());
  EXPECT_EQ("<none>", description_taken());

  ASSERT_EQ(S_OK, platform::set_error_info(GUID(), "s", "cleared"));
  SetErrorInfo(0, nullptr);
  EXPECT_EQ("<none>", description_taken());
  // A thread that ends with information left releases it (ASan sees a leak otherwise).
  std::thread([] { platform::set_error_info(GUID(), "s", "left behind"); }).join();
}

TEST(ErrorInfoTest, TheObjectKeepsWhatWasSet) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(S_OK, CreateErrorInfo(&create));
  GUID id;
  id.Data1 = 0x1234;
  create->SetGUID(id);
  create->SetSource(const_cast<LPOLESTR>(u"Tolvern.Manager.1"));
  create->SetDescription(const_cast<LPOLESTR>(u"d\u00e9j\u00e0"));
  create->SetHelpContext(7);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(S_OK, create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)));
  GUID got;
  info->GetGUID(&got);
  EXPECT_EQ(id, got);
  // help starts as a non-null dummy, so finding null later proves that GetHelpFile wrote it for
  // the field left unset.
  BSTR source = nullptr, description = nullptr, help = reinterpret_cast<BSTR>(1);
  info->GetSource(&source);
  info->GetDescription(&description);
  info->GetHelpFile(&help);
  EXPECT_EQ("Tolvern.Manager.1", platform::utf8_from_bstr(source));
  EXPECT_EQ("d\xC3\xA9j\xC3\xA0", platform::utf8_from_bstr(description));
  EXPECT_EQ(nullptr, help);
  DWORD context = 0;
  info->GetHelpContext(&context);
  EXPECT_EQ(7u, context);
  SysFreeString(source);
  SysFreeString(description);
  info->Release();
  create->Release();
}

}  // namespace
