// A move-only owner of one Win32 file handle.
#pragma once

#include <windows.h>

#include <cstddef>
#include <utility>

namespace bulkjoin::win32 {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (IsOpen()) {
      ::CloseHandle(handle_);
    }
  }

  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE Get() const { return handle_; }
  // Closes now and tells whether the system reported the close as clean; false when nothing was
  // open.
  bool Close() {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::CloseHandle(handle) != FALSE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// ReadFile and WriteFile count in 32 bits; transfers stay well below that.
inline constexpr std::size_t MaxTransfer = std::size_t{1} << 30;

// Writes every byte, looping on short writes. Returns 0, or the system code of the failure
// (ERROR_WRITE_FAULT for a write that stored nothing without saying why).
inline DWORD WriteAll(HANDLE handle, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const auto part = static_cast<DWORD>(size < MaxTransfer ? size : MaxTransfer);
    if (!::WriteFile(handle, data, part, &written, nullptr)) {
      return ::GetLastError();
    }
    if (written == 0) {
      return ERROR_WRITE_FAULT;
    }
    data += written;
    size -= written;
  }
  return 0;
}

}  // namespace bulkjoin::win32
