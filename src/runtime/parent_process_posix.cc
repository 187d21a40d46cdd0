#include <unistd.h>

#include "runtime/parent_process.h"

namespace vp::runtime {

ParentProcess::ParentProcess() : pid_(::getppid()) {}
ParentProcess::~ParentProcess() = default;

long long ParentProcess::Current() const {
  return ::getppid();
}

}  // namespace vp::runtime
