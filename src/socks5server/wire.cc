#include "socks5server/wire.h"

#include <cstdio>
#include <optional>

#include "core/format.h"

namespace vp::socks5server {

namespace {

std::string Hex2(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

Error FieldMismatch(const char* field, uint8_t got, uint8_t expected) {
  return Error(
      Sprintf("message field '%s' was %s (expected %s)", field, Hex2(got), Hex2(expected)));
}

}  // namespace

ParseResult<uint8_t> ParseGreeting(std::span<const uint8_t> buf) {
  using R = ParseResult<uint8_t>;
  if (buf.size() < 1) return R::NeedMore();
  if (buf[0] != kVersion) return Fail(FieldMismatch("version", buf[0], kVersion));
  if (buf.size() < 2) return R::NeedMore();
  size_t n = buf[1];
  if (buf.size() < 2 + n) return R::NeedMore();
  bool none = false, user_pass = false;
  for (uint8_t m : buf.subspan(2, n)) {
    none = none || m == kAuthNoneRequired;
    user_pass = user_pass || m == kAuthUsernamePassword;
  }
  return R::Done(user_pass ? kAuthUsernamePassword
                 : none    ? kAuthNoneRequired
                           : kAuthNoAcceptableMethods,
                 2 + n);
}

ParseResult<vp::Args> ParseAuthRequest(std::span<const uint8_t> buf) {
  using R = ParseResult<vp::Args>;
  if (buf.size() < 1) return R::NeedMore();
  if (buf[0] != kAuthRfc1929Ver)
    return Fail(FieldMismatch("auth version", buf[0], kAuthRfc1929Ver));
  if (buf.size() < 2) return R::NeedMore();
  size_t ulen = buf[1];
  if (ulen == 0) return Fail("username with 0 length");
  if (buf.size() < 2 + ulen + 1) return R::NeedMore();
  size_t plen = buf[2 + ulen];
  if (plen == 0) return Fail("password with 0 length");
  size_t total = 3 + ulen + plen;
  if (buf.size() < total) return R::NeedMore();
  std::string arg_str(reinterpret_cast<const char*>(buf.data() + 2), ulen);
  auto passwd = buf.subspan(3 + ulen, plen);
  // Tor sends a single NUL password when the arguments fit in the username.
  if (!(plen == 1 && passwd[0] == 0x00)) {
    arg_str.append(reinterpret_cast<const char*>(passwd.data()), plen);
  }
  auto args = ParseClientParameters(arg_str);
  if (!args) return Fail(args.error());
  return R::Done(std::move(*args), total);
}

ParseResult<std::string> ParseRequest(std::span<const uint8_t> buf) {
  using R = ParseResult<std::string>;
  if (buf.size() < 1) return R::NeedMore();
  if (buf[0] != kVersion) return Fail(FieldMismatch("version", buf[0], kVersion));
  if (buf.size() < 2) return R::NeedMore();
  if (buf[1] != kCmdConnect) return Fail(FieldMismatch("command", buf[1], kCmdConnect));
  if (buf.size() < 3) return R::NeedMore();
  if (buf[2] != kRsv) return Fail(FieldMismatch("reserved", buf[2], kRsv));
  if (buf.size() < 4) return R::NeedMore();
  std::string host;
  size_t pos = 4;
  switch (buf[3]) {
    case kAtypIpv4: {
      if (buf.size() < pos + 4) return R::NeedMore();
      host = Sprintf("%d.%d.%d.%d", buf[4], buf[5], buf[6], buf[7]);
      pos += 4;
      break;
    }
    case kAtypDomainName: {
      if (buf.size() < pos + 1) return R::NeedMore();
      size_t len = buf[pos];
      if (len == 0) return Fail("domain name with 0 length");
      if (buf.size() < pos + 1 + len) return R::NeedMore();
      host.assign(reinterpret_cast<const char*>(buf.data() + pos + 1), len);
      pos += 1 + len;
      break;
    }
    case kAtypIpv6: {
      if (buf.size() < pos + 16) return R::NeedMore();
      host = "[" + Ipv6String(buf.subspan(pos).first<16>()) + "]";
      pos += 16;
      break;
    }
    default:
      return Fail(Sprintf("unsupported address type %s", Hex2(buf[3])));
  }
  if (buf.size() < pos + 2) return R::NeedMore();
  unsigned port = (unsigned(buf[pos]) << 8) | buf[pos + 1];
  return R::Done(host + ":" + std::to_string(port), pos + 2);
}

ReplyCode RequestFailureReply(std::span<const uint8_t> buf) {
  if (buf.empty() || buf[0] != kVersion) return kReplyGeneralFailure;
  if (buf.size() < 2 || buf[1] != kCmdConnect) return kReplyCommandNotSupported;
  if (buf.size() >= 4 && buf[2] == kRsv && buf[3] != kAtypIpv4 && buf[3] != kAtypDomainName &&
      buf[3] != kAtypIpv6) {
    return kReplyAddressNotSupported;
  }
  return kReplyGeneralFailure;
}

Result<vp::Args> ParseClientParameters(std::string_view arg_str) {
  vp::Args args;
  if (arg_str.empty()) return args;
  std::string acc;
  std::optional<std::string> key;
  bool escaped = false;
  for (size_t i = 0; i < arg_str.size(); i++) {
    char c = arg_str[i];
    if (escaped) {
      if (c != '\\' && c != ';' && c != '=') return Fail(Sprintf("unexpected '\\' at %d", i - 1));
      acc.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '=') {
      if (key) {
        acc.push_back(c);
      } else {
        if (acc.empty()) return Fail(Sprintf("unexpected '=' at %d", i));
        key = std::move(acc);
        acc.clear();
      }
    } else if (c == ';') {
      if (!key || i == arg_str.size() - 1) return Fail(Sprintf("unexpected ';' at %d", i));
      args.Add(*key, acc);
      key.reset();
      acc.clear();
    } else {
      acc.push_back(c);
    }
  }
  if (escaped) return Fail("underminated escape character");
  if (!key) return Fail("final key with no value");
  args.Add(*key, acc);
  return args;
}

std::array<uint8_t, 10> ReplyMessage(ReplyCode code) {
  return {kVersion, code, kRsv, kAtypIpv4, 0, 0, 0, 0, 0, 0};
}

std::string Ipv6String(std::span<const uint8_t, 16> a) {
  bool mapped = true;
  for (int i = 0; i < 10; i++) mapped = mapped && a[i] == 0;
  if (mapped && a[10] == 0xff && a[11] == 0xff) {
    return Sprintf("%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
  }
  uint16_t w[8];
  for (int i = 0; i < 8; i++) w[i] = uint16_t(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char part[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(part, sizeof part, "%x", w[i]);
    out += part;
  }
  return out;
}

}  // namespace vp::socks5server
