#pragma once
// Windows only: owning pointers for COM interfaces (Release on destruction) and for GDI and
// kernel handles, so that every exit path of the backends gives them back.

#include <unknwn.h>
#include <windows.h>

#include <memory>

namespace veltrun::win {

struct ComRelease {
  void operator()(IUnknown* p) const { p->Release(); }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease>;

// Takes a COM out-parameter: `factory(IID, out_param(ptr))`-style calls fill `ptr` afterwards.
template <class T>
class ComOut {
 public:
  explicit ComOut(ComPtr<T>& owner) : owner_(owner) {}
  ~ComOut() { owner_.reset(raw_); }
  ComOut(const ComOut&) = delete;
  ComOut& operator=(const ComOut&) = delete;
  operator T**() { return &raw_; }                               // NOLINT: implicit by design
  operator void**() { return reinterpret_cast<void**>(&raw_); }  // NOLINT: implicit by design

 private:
  ComPtr<T>& owner_;
  T* raw_ = nullptr;
};
template <class T>
ComOut<T> out_param(ComPtr<T>& owner) {
  return ComOut<T>(owner);
}

// `from` as interface `T`, or null when it does not offer it.
template <class T, class U>
ComPtr<T> query(U* from) {
  T* raw = nullptr;
  if (!from || FAILED(from->QueryInterface(__uuidof(T), reinterpret_cast<void**>(&raw)))) return nullptr;
  return ComPtr<T>(raw);
}

struct HandleClose {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleClose>;

}  // namespace veltrun::win
