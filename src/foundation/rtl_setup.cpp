/*
 * Installs a translator and an allocation-failure handler on construction and restores the
 * previous pair on destruction; the constructors differ only in the pair they pass on.
 */
#include "foundation/rtl_setup.h"

#include "foundation/mini_dumper.h"
#include "foundation/os_exception.h"

RtlSetup::RtlSetup() : RtlSetup(&OsException::structured_exception_translator, &OsException::throwing_new_handler) {}

RtlSetup::RtlSetup(_se_translator_function translator, std::new_handler handler) {
  // What the translator will need inside a signal handler is read now.
  OsException::refreshSettings();
  if (MiniDumper::instance()) MiniDumper::refreshSettings();
  // Installed after the refresh, so a fault reaching the new translator finds the settings already
  // read.
  previousTranslator_ = _set_se_translator(translator);
  previousHandler_ = std::set_new_handler(handler);
}

RtlSetup::~RtlSetup() {
  std::set_new_handler(previousHandler_);
  _set_se_translator(previousTranslator_);
}

RtlSetupTerminator::RtlSetupTerminator()
    : RtlSetup(&OsException::structured_exception_translator_terminate, &OsException::throwing_new_handler_terminate) {}
