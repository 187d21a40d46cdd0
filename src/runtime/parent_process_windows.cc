#include <windows.h>
// After windows.h, which it relies on.
#include <tlhelp32.h>

#include "runtime/parent_process.h"

namespace vp::runtime {

// Windows keeps no parent link that changes: the parent's pid is found once,
// and a handle to it tells when it has exited (its pid may be reused).
ParentProcess::ParentProcess() {
  const DWORD self = ::GetCurrentProcessId();
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      pid_ = e.th32ParentProcessID;
      break;
    }
  }
  ::CloseHandle(snap);
  if (pid_ != 0) handle_ = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid_));
}

ParentProcess::~ParentProcess() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

long long ParentProcess::Current() const {
  // A parent that could not be opened had already gone.
  if (handle_ == nullptr) return 0;
  return ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0 ? 0 : pid_;
}

}  // namespace vp::runtime
