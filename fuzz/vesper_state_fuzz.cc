// The vesper bridge's state file and the texts inside it (hex keys, the
// base64 certificate, the decimal iat-mode), as a damaged or hand-edited
// file may hold them.
//
// The whole input is the file. A state that loads must be written back so
// that it loads to the same identity; one that does not must leave the file
// untouched, since it is the bridge's identity.
#include <string>

#include "core/args.h"
#include "core/base64.h"
#include "fuzz/fuzz_input.h"
#include "transports/vesper/statefile.h"

namespace {

namespace vesper = vp::transports::vesper;
void CheckTextParsers(std::string_view text) {
  if (auto b = vp::Base64Decode(text)) {
    auto again = vp::Base64Decode(vp::Base64Encode(*b));
    FUZZ_CHECK(again && *again == *b);
  }
  if (auto c = vesper::ServerCertFromString(text)) {
    auto again = vesper::ServerCertFromString(c->String());
    FUZZ_CHECK(again && again->raw == c->raw);
    FUZZ_CHECK(c->String().size() == 70);
  }
  if (auto v = vesper::ParseDecimal(text)) {
    FUZZ_CHECK(vesper::ParseDecimal(std::to_string(*v)) == v);
  }
}

void CheckRecord(std::string_view text) {
  auto st = vesper::DecodeState(text);
  if (!st) return;
  auto again = vesper::DecodeState(vesper::EncodeState(*st));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->node_id == st->node_id && again->private_key == st->private_key &&
             again->public_key == st->public_key && again->drbg_seed == st->drbg_seed &&
             again->iat_mode == st->iat_mode);
}

void CheckLoad(std::span<const uint8_t> file) {
  const std::string& dir = vp::fuzz::ScratchDir();
  const std::string path = dir + "/" + vesper::kStateFileName;
  vp::fuzz::WriteWhole(path, file);
  auto st = vesper::ServerStateFromArgs(dir, vp::Args{});
  if (!st) {
    FUZZ_CHECK(vp::fuzz::ReadWhole(path) == vp::fuzz::AsText(file));
    return;
  }
  FUZZ_CHECK(st->iat_mode >= 0 && st->iat_mode <= 2);
  auto reloaded = vesper::ServerStateFromArgs(dir, vp::Args{});
  FUZZ_CHECK(reloaded.has_value());
  FUZZ_CHECK(reloaded->cert.raw == st->cert.raw);
  FUZZ_CHECK(reloaded->ClientString() == st->ClientString());
  FUZZ_CHECK(vp::fuzz::ReadWhole(dir + "/" + vesper::kBridgeFileName) ==
             vesper::BridgeLineText(*st));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vp::fuzz::AsText({data, size});
  CheckTextParsers(text);
  CheckRecord(text);
  CheckLoad({data, size});
  return 0;
}
