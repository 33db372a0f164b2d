// A byte buffer for secrets (a credentials file, the process's command line):
// it is allocated at the size it needs and never moved by growing, and it is
// wiped whole before its memory goes back, so no copy is left in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "base/bytes.h"

class SecretBuffer {
 public:
  SecretBuffer() = default;
  ~SecretBuffer() { Release(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept { Take(other); }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }

  // Makes room for `capacity` bytes, keeping (and moving) the bytes held: the
  // old block is wiped before it is released. False when out of memory (the
  // buffer is then unchanged).
  bool Reserve(size_t capacity) {
    if (capacity <= capacity_) return true;
    uint8_t* bytes = new (std::nothrow) uint8_t[capacity];
    if (bytes == nullptr) return false;
    if (size_ != 0) std::memcpy(bytes, bytes_, size_);
    size_t size = size_;
    Release();
    bytes_ = bytes;
    capacity_ = capacity;
    size_ = size;
    return true;
  }
  // Sets the number of bytes held (at most the capacity).
  void Resize(size_t size) { size_ = size <= capacity_ ? size : capacity_; }
  // Wipes and releases everything.
  void Release() {
    if (bytes_ != nullptr) {
      SecureWipe(bytes_, capacity_);
      delete[] bytes_;
    }
    bytes_ = nullptr;
    capacity_ = 0;
    size_ = 0;
  }

  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view View() const { return {reinterpret_cast<const char*>(bytes_), size_}; }

 private:
  void Take(SecretBuffer& other) {
    bytes_ = other.bytes_;
    capacity_ = other.capacity_;
    size_ = other.size_;
    other.bytes_ = nullptr;
    other.capacity_ = 0;
    other.size_ = 0;
  }

  uint8_t* bytes_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};
