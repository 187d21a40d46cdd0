#include "net/read_until.h"

namespace vp::net {

const Error ErrReadLimit("message too long");

}  // namespace vp::net
