// The process that started this one, to notice when it has gone away.
#pragma once

#include <memory>

namespace vp::runtime {

class ParentProcess {
 public:
  // Records the parent as it is now.
  ParentProcess();
  ~ParentProcess();
  ParentProcess(const ParentProcess&) = delete;
  ParentProcess& operator=(const ParentProcess&) = delete;

  // The parent's pid at start.
  long long Pid() const { return pid_; }
  // The parent's pid now: another value (the adopting process, or 0 on
  // Windows) once the parent has exited.
  long long Current() const;

 private:
  long long pid_ = 0;
  void* handle_ = nullptr;  // the parent's process handle, on Windows
};

}  // namespace vp::runtime
