/*
 * Turns calls on small counter objects into calls on the one PerformanceCountersManager; the
 * objects hold no count themselves. The instance form keeps a pointer to a group instance and a
 * counter type and hands the manager the type and the instance's id, while the global form hands
 * over the type alone. Copies of a counter therefore count into the same place. An instance
 * counter without an instance ignores writes.
 */
#pragma once
// PerformanceInstanceCounter: one counter of one group instance, as a value
// that progress records and connection managers are handed and count
// through. PerformanceGlobalCounter: a counter without instances.

#include <cstdint>
#include <memory>

#include "logging/performance_counter_group_instance.h"
#include "logging/performance_counters_manager.h"

// InstancePtr must test as a bool and reach getId() through ->. With shared_ptr, as in the typedef
// below, every counter copied into a record keeps its group instance alive.
template <class InstancePtr>
class PerformanceInstanceCounter {
 public:
  PerformanceInstanceCounter() = default;
  PerformanceInstanceCounter(const InstancePtr& instance, Tibbolt::CounterType type)
      : instance_(instance), type_(type) {}

  const InstancePtr& getGroupInstance() const { return instance_; }
  Tibbolt::CounterType getCounterType() const { return type_; }
  // kNoInstance when there is no instance.
  unsigned int getInstanceId() const {
    return instance_ ? instance_->getId() : PerformanceCountersManager::kNoInstance;
  }

  void increment() const {
    // The id is asked for at the time of the call and not kept here. The method can be const
    // because the count lives in the manager.
    if (instance_) PerformanceCountersManager::instance().incrementInstanceCounter(type_, instance_->getId());
  }
  void incrementBy(std::int64_t amount) const {
    if (instance_)
      PerformanceCountersManager::instance().incrementInstanceCounterByValue(type_, instance_->getId(), amount);
  }
  void setValue(std::int64_t value) const {
    if (instance_) PerformanceCountersManager::instance().setInstanceCounterValue(type_, instance_->getId(), value);
  }
  // -1 without an instance, as the manager answers without the library.
  std::int64_t getRawValue() const {
    return instance_ ? PerformanceCountersManager::instance().getRawInstanceCounterValue(type_, instance_->getId())
                     : -1;
  }

 private:
  InstancePtr instance_;
  // Gives a default-made counter a defined type; with a null instance_ it is never counted under.
  Tibbolt::CounterType type_ = Tibbolt::DefaultInstanceCounter;
};

typedef PerformanceInstanceCounter<std::shared_ptr<PerformanceCounterGroupInstance>> SharedPerformanceInstanceCounter;

class PerformanceGlobalCounter {
 public:
  explicit PerformanceGlobalCounter(Tibbolt::CounterType type) : type_(type) {}

  Tibbolt::CounterType getCounterType() const { return type_; }

  PerformanceGlobalCounter& operator++() {
    manager().incrementCounter(type_);
    return *this;
  }
  PerformanceGlobalCounter operator++(int) {
    // The copy holds the counter type, not the count, so reading the returned object later gives
    // the counter's value at that time.
    PerformanceGlobalCounter before(*this);
    ++*this;
    return before;
  }
  // A decrement adds -1.
  PerformanceGlobalCounter& operator--() { return *this -= 1; }
  PerformanceGlobalCounter operator--(int) {
    PerformanceGlobalCounter before(*this);
    --*this;
    return before;
  }
  PerformanceGlobalCounter& operator+=(std::int64_t amount) {
    manager().incrementCounterByValue(type_, amount);
    return *this;
  }
  PerformanceGlobalCounter& operator-=(std::int64_t amount) {
    // There is no separate subtraction in use here: counter -= 5 adds -5.
    manager().incrementCounterByValue(type_, -amount);
    return *this;
  }
  PerformanceGlobalCounter& operator=(std::int64_t value) {
    // Assigning a number writes it to the counter, replacing the count.
    manager().setCounterValue(type_, value);
    return *this;
  }
  PerformanceGlobalCounter(const PerformanceGlobalCounter&) = default;
  // Assigning another counter only changes which counter this object stands for; nothing reaches
  // the manager.
  PerformanceGlobalCounter& operator=(const PerformanceGlobalCounter&) = default;

  std::int64_t getRawValue() const { return manager().getRawCounterValue(type_); }

 private:
  static PerformanceCountersManager& manager() { return PerformanceCountersManager::instance(); }
  Tibbolt::CounterType type_;
};
