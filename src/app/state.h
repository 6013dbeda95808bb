#pragma once
// The managed-state registry: one value per type for the whole life of the application, looked up by type.
// Every managed type declares `static constexpr const char* kDisplayName`, used in the registry's messages.
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace quillmar::app {

class StateRegistry {
 public:
  // Registers `value` under T. Answers false (and keeps the value already there) when T is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The managed value of T, or null when T is not managed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quillmar::app
