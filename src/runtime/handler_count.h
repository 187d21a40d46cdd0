// Where handlers report their start and end: the termination monitor of a
// program, or an embedded client's or bridge's own count.
#pragma once

namespace vp::runtime {

class HandlerCount {
 public:
  virtual ~HandlerCount() = default;
  // Safe from any thread.
  virtual void OnHandlerStart() = 0;
  virtual void OnHandlerFinish() = 0;
};

}  // namespace vp::runtime
