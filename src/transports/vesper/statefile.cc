/*
 * Establishes a bridge's identity at start-up and keeps it on disk. ServerStateFromArgs takes the
 * keys from the options, from the state file, or from NewIdentity when that file does not exist.
 * All three sources fill a JsonServerState of hex text, which then passes through one set of
 * checks to become the binary ServerState. The certificate is derived from the checked keys, and
 * the bridge line is built from it. Both files are written at the end, so the record on disk
 * matches what the bridge runs with.
 */
#include "transports/vesper/statefile.h"

#include <boost/json.hpp>
#include <charconv>
#include <cstring>

#include "common/csrand/csrand.h"
#include "core/base64.h"
#include "core/file.h"
#include "core/format.h"
#include "core/path.h"
#include "crypto/wiping_json.h"
#include "transports/vesper/prefix.h"

namespace vp::transports::vesper {

namespace json = boost::json;

std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars takes a '-' but not a '+'; either may appear once, and only
  // in front of the digits.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  // Catches a lone "+", empty by now, and a doubled one such as "++5".
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow of int64_t and trailing characters ("1x") both fail; nothing is clamped or cut short.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// Everything is returned as hex text, the form a loaded record has, so that a new identity goes
// through the same parsing as an old one. Nothing is stored here; the caller writes the file.
Result<JsonServerState> NewIdentity() {
  std::array<uint8_t, 20> id;
  common::csrand::Bytes(id);
  auto node_id = ntor::NewNodeId(id);
  if (!node_id) return Fail(node_id.error());
  auto kp = ntor::NewKeypair(ntor::KeyEncoding::kPlain);
  if (!kp) return Fail(kp.error());
  auto seed = common::drbg::NewSeed();
  if (!seed) return Fail(seed.error());
  JsonServerState st;
  st.node_id = node_id->Hex();
  st.private_key = kp->Private().Hex();
  st.public_key = kp->Public().Hex();
  st.drbg_seed = seed->Hex();
  st.iat_mode = 0;
  return st;
}

}  // namespace

// ---- certificate ----

std::string ServerCert::String() const {
  return Base64EncodeUnpadded(raw);
}

// The certificate is the 20-byte node ID followed by the 32-byte public key. The result is
// dereferenced unchecked because the slice has a fixed length.
ntor::NodeId ServerCert::NodeId() const {
  return *ntor::NewNodeId(std::span<const uint8_t>(raw).first(20));
}

ntor::PublicKey ServerCert::PublicKey() const {
  return *ntor::NewPublicKey(std::span<const uint8_t>(raw).subspan(20));
}

ServerCert ServerCertFromKeys(const ntor::NodeId& node_id, const ntor::PublicKey& key) {
  ServerCert c;
  std::memcpy(c.raw.data(), node_id.bytes.data(), 20);
  std::memcpy(c.raw.data() + 20, key.bytes.data(), 32);
  return c;
}

Result<ServerCert> ServerCertFromString(std::string_view text) {
  // 52 bytes always end in "==", which the text leaves off.
  std::string padded(text);
  // 52 is 17 * 3 + 1, so the encoding has 70 characters and two of padding.
  padded += "==";
  auto raw = Base64Decode(padded);
  if (!raw) return Fail(Sprintf("failed to decode cert: %s", raw.error()));
  // Needed before the copy below: other lengths end in "==" as well, such as 49 bytes, and would
  // decode without error.
  if (raw->size() != kCertLength) return Fail(Sprintf("cert length %d is invalid", raw->size()));
  ServerCert c;
  std::memcpy(c.raw.data(), raw->data(), kCertLength);
  return c;
}

// ---- state record ----

crypto::SecretString EncodeState(const JsonServerState& s) {
  // Declared before the JSON values that allocate from it, so that it outlives them. The value
  // below names the same resource, which lets the object be moved into it and not copied.
  crypto::WipingJsonResource wiping;
  json::object o(&wiping);
  o["node-id"] = s.node_id;
  o["private-key"] = json::string_view(s.private_key.data(), s.private_key.size());
  o["public-key"] = s.public_key;
  o["drbg-seed"] = s.drbg_seed;
  o["iat-mode"] = s.iat_mode;
  json::value v(std::move(o), &wiping);
  json::serializer sr;
  sr.reset(&v);
  crypto::SecretString out;
  out.reserve(256);
  char buf[256];
  // The serializer fills buf as often as it takes; a record longer than 256 bytes comes out in
  // several parts.
  while (!sr.done()) {
    auto part = sr.read(buf);
    out.append(part.data(), part.size());
  }
  // The buffer has held the private key in the clear.
  crypto::Wipe(buf, sizeof buf);
  return out;
}

// Checks JSON types only. A missing or null field keeps its default, a bare null gives a default
// record, and unknown fields are ignored. Whether the strings are valid hex and iat-mode is in
// range is decided in ServerStateFromArgs.
Result<JsonServerState> DecodeState(std::string_view text) {
  boost::system::error_code ec;
  crypto::WipingJsonResource wiping;
  json::value v = json::parse(text, ec, &wiping);
  if (ec) return Fail(ec.message());
  JsonServerState st;
  if (v.is_null()) return st;
  if (!v.is_object())
    return Fail("cannot unmarshal " + std::string(json::to_string(v.kind())) +
                " into the state record");
  const auto& o = v.get_object();
  auto str = [&](const char* key, auto& dst) -> Result<void> {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return {};
    if (!it->value().is_string()) {
      return Fail(Sprintf("cannot unmarshal %s into field %q of type string",
                          std::string(json::to_string(it->value().kind())), key));
    }
    dst.assign(it->value().get_string().data(), it->value().get_string().size());
    return {};
  };
  for (auto [key, dst] : {std::pair{"node-id", &st.node_id},
                          {"public-key", &st.public_key},
                          {"drbg-seed", &st.drbg_seed}}) {
    if (auto r = str(key, *dst); !r) return Fail(r.error());
  }
  // Kept out of the loop above because its string type differs from that of the other fields; the
  // lambda's auto parameter takes both.
  if (auto r = str("private-key", st.private_key); !r) return Fail(r.error());
  if (auto it = o.find("iat-mode"); it != o.end() && !it->value().is_null()) {
    const auto& iv = it->value();
    // Fractions and exponents parse as doubles and are refused, even 1.0; so is
    // 9223372036854775808, one more than int64_t holds.
    if (iv.is_int64()) {
      st.iat_mode = iv.get_int64();
    } else if (iv.is_uint64() && iv.get_uint64() <= uint64_t(INT64_MAX)) {
      st.iat_mode = static_cast<int64_t>(iv.get_uint64());
    } else {
      return Fail(Sprintf("cannot unmarshal %s into field %q of type int",
                          std::string(json::to_string(iv.kind())), "iat-mode"));
    }
  }
  return st;
}

std::string ServerState::ClientString() const {
  std::string s = Sprintf("%s=%s %s=%d", kCertArg, cert.String(), kIatArg, iat_mode);
  // Clients need the prefix only when one is set, so an empty one adds nothing to the line.
  if (!prefix.empty()) s += Sprintf(" %s=%s", kPrefixArg, PrefixText(prefix));
  return s;
}

std::string BridgeLineText(const ServerState& st) {
  std::string s =
      "# vesper torrc client bridge line\n"
      "#\n"
      "# This file is an automatically generated bridge line based on\n"
      "# the current vesperproxy configuration.  EDITING IT WILL HAVE\n"
      "# NO EFFECT.\n"
      "#\n"
      "# Before distributing this Bridge, edit the placeholder fields\n"
      "# to contain the actual values:\n"
      "#  <IP ADDRESS>  - The public IP address of your vesper bridge.\n"
      "#  <PORT>        - The TCP/IP port of your vesper bridge.\n"
      "#  <FINGERPRINT> - The bridge's fingerprint.\n"
      "\n";
  s += Sprintf("Bridge vesper <IP ADDRESS>:<PORT> <FINGERPRINT> %s\n", st.ClientString());
  return s;
}

// ---- loading ----

Result<ServerState> ServerStateFromArgs(const std::string& state_dir, const Args& args) {
  auto node_id_str = args.Get(kNodeIdArg);
  auto priv_key_str = args.Get(kPrivateKeyArg);
  auto seed_str = args.Get(kSeedArg);
  auto iat_str = args.Get(kIatArg);
  std::vector<uint8_t> prefix;
  if (auto prefix_str = args.Get(kPrefixArg)) {
    auto p = ParsePrefix(*prefix_str);
    if (!p) return Fail(p.error());
    prefix = std::move(*p);
  }
  std::string state_path = JoinPath(state_dir, kStateFileName);

  // A broken identity must not be replaced: the bridge lines already given
  // out name it.
  const std::string damaged = Sprintf(
      "%s is damaged: restore it from your backup; deleting it creates a new identity and every "
      "published bridge line stops working",
      state_path);
  bool from_file = false;
  JsonServerState js;
  if (priv_key_str) {
    // The three key options go together: any one without the others is an error and is never
    // completed from the file. When all are given, the file is not read, and the write at the end
    // replaces its contents.
    if (!node_id_str) return Fail(Sprintf("missing argument '%s'", kNodeIdArg));
    if (!seed_str) return Fail(Sprintf("missing argument '%s'", kSeedArg));
    js.node_id = *node_id_str;
    js.private_key.assign(priv_key_str->data(), priv_key_str->size());
    js.drbg_seed = *seed_str;
  } else if (node_id_str || seed_str) {
    return Fail(Sprintf("missing argument '%s'", kPrivateKeyArg));
  } else {
    auto text = ReadFileAs<crypto::SecretString>(state_path);
    // Only a file that does not exist leads to a new identity. Any other read error, such as
    // denied permission, must stop here, or the write would replace an identity that still exists.
    if (!text && IsNotExist(text.error())) {
      auto fresh = NewIdentity();
      if (!fresh) return Fail(fresh.error());
      js = std::move(*fresh);
      // Stored at once, so that if a later step fails, on a malformed iat-mode for instance, the
      // next start finds this identity and does not create another.
      if (auto w = WriteFileAtomic(state_path, EncodeState(js), 0600); !w) return Fail(w.error());
    } else if (!text) {
      return Fail(text.error());
    } else {
      auto decoded = DecodeState(*text);
      if (!decoded) {
        return Fail(Error(Sprintf("failed to load statefile '%s': %s", state_path, decoded.error()))
                        .WithAdvice(damaged));
      }
      js = std::move(*decoded);
      from_file = true;
    }
  }

  const std::string iat_advice = "iat-mode must be 0, 1 or 2";
  if (iat_str) {
    auto v = ParseDecimal(*iat_str);
    if (!v) return Fail(Error(Sprintf("malformed iat-mode '%s'", *iat_str)).WithAdvice(iat_advice));
    // The option wins over the file, and the final write stores it, so it stays in force on later
    // starts without the option. The prefix is not in the record and must be given each time.
    js.iat_mode = *v;
  }

  // Keys from the file name the file; keys from options name the options.
  auto key_error = [&](const Error& e) {
    return e.WithAdvice(from_file ? damaged
                                  : Sprintf("check %s, %s and %s in the transport's options",
                                            kNodeIdArg, kPrivateKeyArg, kSeedArg));
  };
  ServerState st;
  auto node_id = ntor::NodeIdFromHex(js.node_id);
  if (!node_id) return Fail(key_error(node_id.error()));
  auto kp = ntor::KeypairFromHex(js.private_key);
  if (!kp) return Fail(key_error(kp.error()));
  auto seed = common::drbg::SeedFromHex(js.drbg_seed);
  if (!seed) return Fail(key_error(seed.error()));
  // Checked while still 64 bits wide: 4294967296 would become 0 in the cast to int below.
  if (js.iat_mode < 0 || js.iat_mode > 2) {
    return Fail(Error(Sprintf("invalid iat-mode '%d'", js.iat_mode))
                    .WithAdvice(iat_str || !from_file
                                    ? iat_advice
                                    : Sprintf("iat-mode in %s must be 0, 1 or 2", state_path)));
  }
  st.node_id = *node_id;
  st.identity_key = std::move(*kp);
  st.drbg_seed = *seed;
  st.iat_mode = static_cast<int>(js.iat_mode);
  // The public half comes from the key pair; the record's public-key text plays no part in the
  // certificate.
  st.cert = ServerCertFromKeys(st.node_id, st.identity_key.Public());
  st.prefix = std::move(prefix);

  // Both writes come after the last check, so a rejected option leaves an existing bridge line and
  // state file as they were.
  if (auto w = WriteFileAtomic(JoinPath(state_dir, kBridgeFileName), BridgeLineText(st), 0600);
      !w) {
    return Fail(w.error());
  }
  if (auto w = WriteFileAtomic(state_path, EncodeState(js), 0600); !w) return Fail(w.error());
  return st;
}

}  // namespace vp::transports::vesper
