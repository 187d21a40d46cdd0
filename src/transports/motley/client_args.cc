#include "transports/motley/client_args.h"

#include "common/csrand/csrand.h"
#include "core/base32.h"
#include "core/format.h"

namespace vp::transports::motley {

namespace {
constexpr const char* kPasswordArg = "password";
}

Result<SharedSecret> ParsePasswordArg(const Args& args) {
  auto text = args.Get(kPasswordArg);
  if (!text) return Fail(Errorf("missing argument '%s'", kPasswordArg));
  auto raw = Base32Decode(*text);
  if (!raw) return Fail(Errorf("failed to decode password: %s", raw.error()));
  if (raw->size() != kSharedSecretLength) {
    crypto::Wipe(*raw);
    return Fail(Errorf("password length %d is invalid", raw->size()));
  }
  SharedSecret k_b(std::span<const uint8_t, kSharedSecretLength>(raw->data(), raw->size()));
  crypto::Wipe(*raw);
  return k_b;
}

Result<std::shared_ptr<const ClientArgs>> NewClientArgs(const Args& args) {
  auto k_b = ParsePasswordArg(args);
  if (!k_b) return Fail(k_b.error());
  auto key = common::uniformdh::GenerateKey(common::csrand::Reader());
  if (!key) return Fail(key.error());
  auto ca = std::make_shared<ClientArgs>();
  ca->k_b = std::move(*k_b);
  ca->session_key = std::move(*key);
  return std::shared_ptr<const ClientArgs>(std::move(ca));
}

}  // namespace vp::transports::motley
