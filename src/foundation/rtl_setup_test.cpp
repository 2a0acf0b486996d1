/*
 * Checks which handlers are in force before, during and after nested guards, and what a second
 * thread sees. No fault or failed allocation is provoked; only the installed function pointers are
 * compared.
 */
#include "foundation/rtl_setup.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/os_exception.h"

namespace {

// Reads the translator by swapping in null and putting the old one back, so the calling thread has
// none for a moment.
_se_translator_function currentTranslator() {
  _se_translator_function current = _set_se_translator(nullptr);
  _set_se_translator(current);
  return current;
}

// A non-null handler, so that restoring it can be told from merely clearing the handler.
void ownHandler() {}

TEST(RtlSetup, GuardsInstallTheirHandlersAndPutBackWhatTheyFound) {
  std::set_new_handler(&ownHandler);
  {
    RtlSetup outer;
    EXPECT_EQ(std::get_new_handler(), &OsException::throwing_new_handler);
    EXPECT_EQ(currentTranslator(), &OsException::structured_exception_translator);
    {
      RtlSetupTerminator inner;
      EXPECT_EQ(std::get_new_handler(), &OsException::throwing_new_handler_terminate);
      EXPECT_EQ(currentTranslator(), &OsException::structured_exception_translator_terminate);
    }
    EXPECT_EQ(std::get_new_handler(), &OsException::throwing_new_handler);
    EXPECT_EQ(currentTranslator(), &OsException::structured_exception_translator);
  }
  EXPECT_EQ(std::get_new_handler(), &ownHandler);
  EXPECT_EQ(currentTranslator(), nullptr);
  // The handler is process-wide and would otherwise stay for later tests.
  std::set_new_handler(nullptr);
}

TEST(RtlSetup, TheTranslatorGuardsOnlyItsOwnThread) {
  RtlSetup guard;
  // Starts non-null, so the null must come from the thread.
  _se_translator_function seen = &OsException::structured_exception_translator;
  std::thread([&seen] { seen = currentTranslator(); }).join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(std::get_new_handler(), &OsException::throwing_new_handler);  // process-wide
}

}  // namespace
