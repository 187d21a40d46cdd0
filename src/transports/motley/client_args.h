// The per-connection arguments of a motley client.
#pragma once

#include "common/uniformdh/uniformdh.h"
#include "core/args.h"
#include "core/error.h"
#include "transports/base/base.h"
#include "transports/motley/handshake_uniformdh.h"

namespace vp::transports::motley {

struct ClientArgs final : base::ParsedArgs {
  SharedSecret k_b;
  // A fresh key for this connection's UniformDH handshake.
  common::uniformdh::PrivateKey session_key;
};

// The bridge's password: the argument "password" in standard Base32,
// decoding to exactly 20 bytes.
Result<SharedSecret> ParsePasswordArg(const Args& args);

Result<std::shared_ptr<const ClientArgs>> NewClientArgs(const Args& args);

}  // namespace vp::transports::motley
