#pragma once
// One process-wide instance of a class, made on first use under a lock and
// ended only by an explicit destroy(). A class T derives from
// CStaticSingleton<T>.

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace StaticSingleton {

// The lock of one instantiation (a critical section on Windows).
class CLockable {
 public:
  CLockable() = default;
  CLockable(const CLockable&) = delete;
  CLockable& operator=(const CLockable&) = delete;
  virtual ~CLockable() = default;
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class CScopedLock {
 public:
  explicit CScopedLock(CLockable* lockable) : lockable_(lockable) {
    if (lockable_) lockable_->lock();
  }
  ~CScopedLock() {
    if (lockable_) lockable_->unlock();
  }
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;

 private:
  CLockable* lockable_;
};

template <class T>
class CStaticSingleton {
 public:
  static T& instance() {
    // The flag is published with release order after the pointer is stored,
    // so the unlocked first check sees a complete object.
    if (m_bSingletonCreatedFlag.load(std::memory_order_acquire)) return *m_pInstance;
    CScopedLock guard(&m_lockKey);
    if (!m_bSingletonCreatedFlag.load(std::memory_order_relaxed)) {
      T* created = new T();
      if (!created) throw std::runtime_error("Failed to create Singleton instance");
      m_pInstance = created;
      m_bSingletonCreatedFlag.store(true, std::memory_order_release);
    }
    return *m_pInstance;
  }

  static void destroy() {
    CScopedLock guard(&m_lockKey);
    if (!m_bSingletonCreatedFlag.load(std::memory_order_relaxed)) {
      throw std::runtime_error("Singleton instance was not created");
    }
    T* doomed = m_pInstance;
    m_pInstance = nullptr;
    m_bSingletonCreatedFlag.store(false, std::memory_order_release);
    delete doomed;
  }

 protected:
  CStaticSingleton() = default;
  ~CStaticSingleton() = default;

 private:
  static T* m_pInstance;
  static std::atomic<bool> m_bSingletonCreatedFlag;
  static CLockable m_lockKey;
};

template <class T>
T* CStaticSingleton<T>::m_pInstance = nullptr;
template <class T>
std::atomic<bool> CStaticSingleton<T>::m_bSingletonCreatedFlag{false};
template <class T>
CLockable CStaticSingleton<T>::m_lockKey;

}  // namespace StaticSingleton
