// One object of type T per thread, made on its first use there and destroyed when the thread ends:
// the scratch buffers and cipher contexts of the data path.
#pragma once

namespace veltrano::engine {

#ifdef _WIN32
// MinGW-w64 destroys thread_local objects after it has freed their emulated thread-local storage,
// so a thread that ends with one reads freed memory. A fiber-local slot's clean-up (the system's
// own, run when the thread ends) has no such order.
namespace thread_slot {
unsigned long make(void (*destroy)(void*));
void* get(unsigned long slot);
void set(unsigned long slot, void* value);
}  // namespace thread_slot

template <typename T>
T& thread_scratch() {
  static const unsigned long slot = thread_slot::make([](void* value) { delete static_cast<T*>(value); });
  void* value = thread_slot::get(slot);
  if (value == nullptr) {
    value = new T();
    thread_slot::set(slot, value);
  }
  return *static_cast<T*>(value);
}
#else
template <typename T>
T& thread_scratch() {
  thread_local T value;
  return value;
}
#endif

}  // namespace veltrano::engine
