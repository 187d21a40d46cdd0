/*
 * Defines the one error object ReadUntil's instantiations share; the included extern gives this
 * const external linkage.
 */
#include "net/read_until.h"

namespace vp::net {

const Error kErrReadLimit("message too long");

}  // namespace vp::net
