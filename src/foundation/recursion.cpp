#include "foundation/recursion.h"

boost::thread_specific_ptr<Recursion::Counts> Recursion::nestedFunctions_;

Recursion::Recursion(const std::string& functionName) : name_(functionName) {
  if (!nestedFunctions_.get()) nestedFunctions_.reset(new Counts);
  Counts& counts = *nestedFunctions_;
  auto found = counts.find(name_);
  if (found == counts.end()) {
    counts.emplace(name_, 0);
    nestedLevel_ = 0;
  } else {
    // The last guard's destructor left the count one below 0 (wrapping), so
    // the next outermost guard comes back to 0.
    nestedLevel_ = ++found->second;
  }
}

Recursion::Recursion(const Recursion& other)
    : nestedLevel_(other.nestedLevel_), name_(other.name_), counted_(false) {}

Recursion& Recursion::operator=(const Recursion& other) {
  if (this != &other) {
    release();  // give back this guard's own count
    nestedLevel_ = other.nestedLevel_;
    name_ = other.name_;
    counted_ = false;
  }
  return *this;
}

Recursion::~Recursion() { release(); }

void Recursion::release() {
  if (!counted_) return;
  counted_ = false;
  Counts* counts = nestedFunctions_.get();
  if (!counts) return;
  auto found = counts->find(name_);
  if (found != counts->end()) --found->second;
}
