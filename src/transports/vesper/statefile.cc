#include "transports/vesper/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/csrand/csrand.h"
#include "core/format.h"

namespace vp::transports::vesper {

namespace json = boost::json;

namespace {

constexpr char b64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string joinPath(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string sysText(int err) {
  return Error::FromErrno(err).Message();
}

// Whole-file read; ENOENT is reported through `missing`.
Result<std::string> readFile(const std::string& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) missing = true;
    return Fail(Sprintf("open %s: %s", path, sysText(err)));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Sprintf("read %s: %s", path, sysText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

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

Result<jsonServerState> newIdentity() {
  std::array<uint8_t, 20> id;
  if (auto r = common::csrand::Bytes(id); !r) return Fail(r.error());
  auto nodeID = ntor::NewNodeID(id);
  if (!nodeID) return Fail(nodeID.error());
  auto kp = ntor::NewKeypair(ntor::KeyEncoding::kPlain);
  if (!kp) return Fail(kp.error());
  auto seed = common::drbg::NewSeed();
  if (!seed) return Fail(seed.error());
  jsonServerState st;
  st.NodeID = nodeID->Hex();
  st.PrivateKey = kp->Private().Hex();
  st.PublicKey = kp->Public().Hex();
  st.DrbgSeed = seed->Hex();
  st.IATMode = 0;
  return st;
}

}  // namespace

// ---- base64 ----

std::string base64Encode(std::span<const uint8_t> b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(b64Alphabet[(v >> s) & 63]);
  }
  size_t rest = b.size() - i;
  if (rest != 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out.push_back(b64Alphabet[(v >> 18) & 63]);
    out.push_back(b64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? b64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::vector<uint8_t>> base64Decode(std::string_view s) {
  auto illegal = [](size_t at) {
    return Fail(Sprintf("illegal base64 data at input byte %d", at));
  };
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i < 4) {
      // A short final group: report where the first missing byte would be.
      for (size_t j = i; j < s.size(); ++j) {
        if (b64Value(s[j]) < 0) return illegal(j);
      }
      return illegal(s.size());
    }
    int v[4];
    size_t pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        // Padding may only fill the last one or two places of the last group.
        if (j < 2) return illegal(i + j);
        if (j == 2 && s[i + 3] != '=') return illegal(i + 3);
        pad = 4 - j;
        break;
      }
      v[j] = b64Value(c);
      if (v[j] < 0) return illegal(i + j);
    }
    if (pad != 0 && i + 4 != s.size()) return illegal(i + 4);
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12);
    if (pad < 2) w |= uint32_t(v[2]) << 6;
    if (pad < 1) w |= uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
    i += 4;
  }
  return out;
}

// ---- certificate ----

std::string vesperServerCert::String() const {
  std::string s = base64Encode(raw);
  return s.substr(0, s.size() - 2);  // 52 bytes always end in "=="
}

ntor::NodeID vesperServerCert::NodeID() const {
  return *ntor::NewNodeID(std::span<const uint8_t>(raw).first(20));
}

ntor::PublicKey vesperServerCert::PublicKey() const {
  return *ntor::NewPublicKey(std::span<const uint8_t>(raw).subspan(20));
}

vesperServerCert serverCertFromKeys(const ntor::NodeID& nodeID, const ntor::PublicKey& key) {
  vesperServerCert c;
  std::memcpy(c.raw.data(), nodeID.bytes.data(), 20);
  std::memcpy(c.raw.data() + 20, key.bytes.data(), 32);
  return c;
}

Result<vesperServerCert> serverCertFromString(std::string_view text) {
  std::string padded(text);
  padded += "==";
  auto raw = base64Decode(padded);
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

// ---- files ----

Result<void> writeFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Sprintf("open %s: %s", path, sysText(errno)));
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Sprintf("%s %s: %s", op, path, sysText(err)));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Sprintf("close %s: %s", path, sysText(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Sprintf("rename %s: %s", path, sysText(err)));
  }
  // The rename itself must reach the disk too.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// ---- loading ----

Result<vesperServerState> serverStateFromArgs(const std::string& stateDir, const Args& args) {
  auto nodeIDStr = args.Get(nodeIDArg);
  auto privKeyStr = args.Get(privateKeyArg);
  auto seedStr = args.Get(seedArg);
  auto iatStr = args.Get(iatArg);
  std::string statePath = joinPath(stateDir, stateFileName);

  jsonServerState js;
  if (privKeyStr) {
    if (!nodeIDStr) return Fail(Sprintf("missing argument '%s'", nodeIDArg));
    if (!seedStr) return Fail(Sprintf("missing argument '%s'", seedArg));
    js.NodeID = *nodeIDStr;
    js.PrivateKey = *privKeyStr;
    js.DrbgSeed = *seedStr;
  } else if (nodeIDStr || seedStr) {
    return Fail(Sprintf("missing argument '%s'", privateKeyArg));
  } else {
    bool missing = false;
    auto text = readFile(statePath, missing);
    if (!text && missing) {
      auto fresh = newIdentity();
      if (!fresh) return Fail(fresh.error());
      js = *fresh;
      if (auto w = writeFileAtomic(statePath, encodeState(js), 0600); !w) return Fail(w.error());
    } else if (!text) {
      return Fail(text.error());
    } else {
      auto decoded = decodeState(*text);
      if (!decoded) {
        return Fail(Sprintf("failed to load statefile '%s': %s", statePath, decoded.error()));
      }
      js = *decoded;
    }
  }

  if (iatStr) {
    auto v = parseDecimal(*iatStr);
    if (!v) return Fail(Sprintf("malformed iat-mode '%s'", *iatStr));
    js.IATMode = *v;
  }

  vesperServerState st;
  auto nodeID = ntor::NodeIDFromHex(js.NodeID);
  if (!nodeID) return Fail(nodeID.error());
  auto kp = ntor::KeypairFromHex(js.PrivateKey);
  if (!kp) return Fail(kp.error());
  auto seed = common::drbg::SeedFromHex(js.DrbgSeed);
  if (!seed) return Fail(seed.error());
  if (js.IATMode < 0 || js.IATMode > 2) return Fail(Sprintf("invalid iat-mode '%d'", js.IATMode));
  st.nodeID = *nodeID;
  st.identityKey = *kp;
  st.drbgSeed = *seed;
  st.iatMode = static_cast<int>(js.IATMode);
  st.cert = serverCertFromKeys(st.nodeID, st.identityKey.Public());

  if (auto w = writeFileAtomic(joinPath(stateDir, bridgeFileName), bridgeLineText(st), 0600); !w) {
    return Fail(w.error());
  }
  if (auto w = writeFileAtomic(statePath, encodeState(js), 0600); !w) return Fail(w.error());
  return st;
}

}  // namespace vp::transports::vesper
