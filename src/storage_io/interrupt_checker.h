#pragma once
// Pool::InterruptChecker: the pool library's test for an interrupted or
// cancelled operation, handed (may be null) to long file passes such as
// FileBase::getFileCrc. The pool library implements it; the shared library
// only calls it, so the interface lives in this header alone, beside the
// file passes that call it.

namespace Pool {

class InterruptChecker {
 public:
  virtual bool interruptRequestPending() = 0;
  // Raises when the operation has been interrupted or cancelled.
  virtual void check() = 0;
  // As check, but tests at most once per the checker's interval.
  virtual void checkWithInterval() = 0;
  virtual ~InterruptChecker() = default;
};

}  // namespace Pool
