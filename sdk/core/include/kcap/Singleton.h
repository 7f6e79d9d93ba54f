#pragma once

namespace kcap {

// Process-wide object created on first use and kept until the process ends.
template <class T>
class Singleton {
 public:
  virtual ~Singleton() = default;
  static T& Instance() {
    static T* instance = new T();  // never destroyed: threads may log during exit
    return *instance;
  }

 protected:
  Singleton() = default;
};

}  // namespace kcap
