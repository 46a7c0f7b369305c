#pragma once

#include <mutex>
#include <utility>

namespace corvid {

// A value that can only be reached while its mutex is held. Sections are short and never
// wait for I/O while holding the lock, so a plain mutex gives the guarantees of an
// asynchronous lock without suspending coroutines.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace corvid
