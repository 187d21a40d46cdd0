// The per-connection arguments of a motley client.
#pragma once

#include "common/uniformdh/uniformdh.h"
#include "core/args.h"
#include "core/error.h"
#include "transports/base/base.h"
#include "transports/motley/handshake_uniformdh.h"

namespace vp::transports::motley {

struct motleyClientArgs final : base::ParsedArgs {
  motleySharedSecret kB{};
  // A fresh key for this connection's UniformDH handshake.
  common::uniformdh::PrivateKey sessionKey;
};

// The bridge's password: the argument "password" in standard Base32,
// decoding to exactly 20 bytes.
Result<motleySharedSecret> parsePasswordArg(const Args& args);

Result<std::shared_ptr<const motleyClientArgs>> newClientArgs(const Args& args);

}  // namespace vp::transports::motley
