// Counted as an object of brume by the link check. It includes nothing it
// may not, declaring what it calls itself, so only the link check sees that
// the runtime and the registry sit above every transport.
#include <string>

#include "transports/base/base.h"

namespace vp::runtime {
void NoteConnectionEnded();
}  // namespace vp::runtime

namespace vp::transports {
class Registry {
 public:
  base::TransportPtr Get(const std::string& name) const;
};
}  // namespace vp::transports

namespace vp::transports::brume {

void ProbeCallsUpward(const transports::Registry& registry) {
  runtime::NoteConnectionEnded();
  (void)registry.Get("brume");
}

}  // namespace vp::transports::brume
