// Free lists of reusable objects, one per thread, so that taking and giving back
// costs no lock. An object given back on another thread joins that thread's
// list. Lists are bounded so a burst does not pin memory forever.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace server {

template <typename T, std::size_t kMaxFree = 256>
class ObjectPool {
 public:
  static std::unique_ptr<T> Take() {
    auto& list = FreeList();
    if (list.empty()) return std::make_unique<T>();
    std::unique_ptr<T> obj = std::move(list.back());
    list.pop_back();
    return obj;
  }
  static void Give(std::unique_ptr<T> obj) {
    auto& list = FreeList();
    if (obj && list.size() < kMaxFree) list.push_back(std::move(obj));
  }

 private:
  static std::vector<std::unique_ptr<T>>& FreeList() {
    thread_local std::vector<std::unique_ptr<T>> list;
    return list;
  }
};

// A 4 KiB buffer for reading requests or framing replies.
struct IoBuffer {
  static constexpr std::size_t kSize = 4096;
  char data[kSize];
};

}  // namespace server
