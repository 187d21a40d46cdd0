#include "transports/vesper/statefile.h"

#include <boost/json.hpp>
#include <charconv>
#include <cstring>

#include "common/csrand/csrand.h"
#include "core/base64.h"
#include "core/file.h"
#include "core/format.h"
#include "core/path.h"

namespace vp::transports::vesper {

namespace json = boost::json;

std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars takes a '-' but not a '+'; either may appear once, and only
  // in front of the digits.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

Result<jsonServerState> NewIdentity() {
  std::array<uint8_t, 20> id;
  common::csrand::Bytes(id);
  auto node_id = ntor::NewNodeID(id);
  if (!node_id) return Fail(node_id.error());
  auto kp = ntor::NewKeypair(ntor::KeyEncoding::kPlain);
  if (!kp) return Fail(kp.error());
  auto seed = common::drbg::NewSeed();
  if (!seed) return Fail(seed.error());
  jsonServerState st;
  st.NodeID = node_id->Hex();
  st.PrivateKey = kp->Private().Hex();
  st.PublicKey = kp->Public().Hex();
  st.DrbgSeed = seed->Hex();
  st.IATMode = 0;
  return st;
}

}  // namespace

// ---- certificate ----

std::string vesperServerCert::String() const {
  return Base64EncodeUnpadded(raw);
}

ntor::NodeID vesperServerCert::NodeID() const {
  return *ntor::NewNodeID(std::span<const uint8_t>(raw).first(20));
}

ntor::PublicKey vesperServerCert::PublicKey() const {
  return *ntor::NewPublicKey(std::span<const uint8_t>(raw).subspan(20));
}

vesperServerCert serverCertFromKeys(const ntor::NodeID& node_id, const ntor::PublicKey& key) {
  vesperServerCert c;
  std::memcpy(c.raw.data(), node_id.bytes.data(), 20);
  std::memcpy(c.raw.data() + 20, key.bytes.data(), 32);
  return c;
}

Result<vesperServerCert> serverCertFromString(std::string_view text) {
  // 52 bytes always end in "==", which the text leaves off.
  std::string padded(text);
  padded += "==";
  auto raw = Base64Decode(padded);
  if (!raw) return Fail(Sprintf("failed to decode cert: %s", raw.error()));
  if (raw->size() != certLength) return Fail(Sprintf("cert length %d is invalid", raw->size()));
  vesperServerCert c;
  std::memcpy(c.raw.data(), raw->data(), certLength);
  return c;
}

// ---- state record ----

std::string encodeState(const jsonServerState& s) {
  json::object o;
  o["node-id"] = s.NodeID;
  o["private-key"] = s.PrivateKey;
  o["public-key"] = s.PublicKey;
  o["drbg-seed"] = s.DrbgSeed;
  o["iat-mode"] = s.IATMode;
  return json::serialize(o);
}

Result<jsonServerState> decodeState(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail(ec.message());
  jsonServerState st;
  if (v.is_null()) return st;
  if (!v.is_object())
    return Fail("cannot unmarshal " + std::string(json::to_string(v.kind())) +
                " into the state record");
  const auto& o = v.get_object();
  auto str = [&](const char* key, std::string& dst) -> Result<void> {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return {};
    if (!it->value().is_string()) {
      return Fail(Sprintf("cannot unmarshal %s into field %q of type string",
                          std::string(json::to_string(it->value().kind())), key));
    }
    dst = std::string(it->value().get_string());
    return {};
  };
  for (auto [key, dst] : {std::pair{"node-id", &st.NodeID},
                          {"private-key", &st.PrivateKey},
                          {"public-key", &st.PublicKey},
                          {"drbg-seed", &st.DrbgSeed}}) {
    if (auto r = str(key, *dst); !r) return Fail(r.error());
  }
  if (auto it = o.find("iat-mode"); it != o.end() && !it->value().is_null()) {
    const auto& iv = it->value();
    if (iv.is_int64()) {
      st.IATMode = iv.get_int64();
    } else if (iv.is_uint64() && iv.get_uint64() <= uint64_t(INT64_MAX)) {
      st.IATMode = static_cast<int64_t>(iv.get_uint64());
    } else {
      return Fail(Sprintf("cannot unmarshal %s into field %q of type int",
                          std::string(json::to_string(iv.kind())), "iat-mode"));
    }
  }
  return st;
}

std::string vesperServerState::clientString() const {
  return Sprintf("%s=%s %s=%d", certArg, cert.String(), iatArg, iatMode);
}

std::string bridgeLineText(const vesperServerState& st) {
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
  s += Sprintf("Bridge vesper <IP ADDRESS>:<PORT> <FINGERPRINT> %s\n", st.clientString());
  return s;
}

// ---- loading ----

Result<vesperServerState> serverStateFromArgs(const std::string& state_dir, const Args& args) {
  auto node_id_str = args.Get(nodeIDArg);
  auto priv_key_str = args.Get(privateKeyArg);
  auto seed_str = args.Get(seedArg);
  auto iat_str = args.Get(iatArg);
  std::string state_path = JoinPath(state_dir, stateFileName);

  jsonServerState js;
  if (priv_key_str) {
    if (!node_id_str) return Fail(Sprintf("missing argument '%s'", nodeIDArg));
    if (!seed_str) return Fail(Sprintf("missing argument '%s'", seedArg));
    js.NodeID = *node_id_str;
    js.PrivateKey = *priv_key_str;
    js.DrbgSeed = *seed_str;
  } else if (node_id_str || seed_str) {
    return Fail(Sprintf("missing argument '%s'", privateKeyArg));
  } else {
    auto text = ReadFile(state_path);
    if (!text && IsNotExist(text.error())) {
      auto fresh = NewIdentity();
      if (!fresh) return Fail(fresh.error());
      js = *fresh;
      if (auto w = WriteFileAtomic(state_path, encodeState(js), 0600); !w) return Fail(w.error());
    } else if (!text) {
      return Fail(text.error());
    } else {
      auto decoded = decodeState(*text);
      if (!decoded) {
        return Fail(Sprintf("failed to load statefile '%s': %s", state_path, decoded.error()));
      }
      js = *decoded;
    }
  }

  if (iat_str) {
    auto v = parseDecimal(*iat_str);
    if (!v) return Fail(Sprintf("malformed iat-mode '%s'", *iat_str));
    js.IATMode = *v;
  }

  vesperServerState st;
  auto node_id = ntor::NodeIDFromHex(js.NodeID);
  if (!node_id) return Fail(node_id.error());
  auto kp = ntor::KeypairFromHex(js.PrivateKey);
  if (!kp) return Fail(kp.error());
  auto seed = common::drbg::SeedFromHex(js.DrbgSeed);
  if (!seed) return Fail(seed.error());
  if (js.IATMode < 0 || js.IATMode > 2) return Fail(Sprintf("invalid iat-mode '%d'", js.IATMode));
  st.nodeID = *node_id;
  st.identityKey = *kp;
  st.drbgSeed = *seed;
  st.iatMode = static_cast<int>(js.IATMode);
  st.cert = serverCertFromKeys(st.nodeID, st.identityKey.Public());

  if (auto w = WriteFileAtomic(JoinPath(state_dir, bridgeFileName), bridgeLineText(st), 0600); !w) {
    return Fail(w.error());
  }
  if (auto w = WriteFileAtomic(state_path, encodeState(js), 0600); !w) return Fail(w.error());
  return st;
}

}  // namespace vp::transports::vesper
