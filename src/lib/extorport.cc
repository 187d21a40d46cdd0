#include "lib/extorport.h"

#include <cstring>

#include "common/csrand/csrand.h"
#include "core/file.h"
#include "core/format.h"
#include "crypto/ct.h"
#include "crypto/hmac.h"
#include "net/address.h"
#include "net/dialer.h"

namespace vp::lib {

namespace {

using namespace std::chrono_literals;
constexpr auto kExtOrTimeout = 5s;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The cookie file's failures have always named the system error in the C
// library's own words ("No such file or directory").
Error CookieFileError(const Error& err) {
  const ErrorData& d = err.Data();
  if (d.sys_errno == 0 || d.op.empty()) return err;
  return Error(Sprintf("%s %s: %s", d.op, d.subject, std::strerror(d.sys_errno)));
}

// Reads at most `limit` bytes of the file: enough to tell a 64-byte cookie
// file from a longer one without reading a huge file whole.
Result<std::vector<uint8_t>> ReadAtMost(const std::string& path, size_t limit) {
  size_t got = 0;
  // Read on an I/O worker: the path must not be able to stall it.
  auto text = ReadFile(path, limit, &got, ReadMode::kRegularOnly);
  if (!text) {
    // A read failure before the cookie is complete is that failure; after
    // it, the end of the file could not be confirmed.
    if (text.error().Data().op == "read" && got >= 2 * kAuthCookieLen) {
      return Fail("did not find EOF at end of file");
    }
    return Fail(CookieFileError(text.error()));
  }
  return std::vector<uint8_t>(text->begin(), text->end());
}

}  // namespace

Result<AuthCookie> ReadAuthCookieFile(const std::string& path) {
  auto wrap = [&](const Error& e) {
    return Fail(Sprintf("error reading TOR_PT_AUTH_COOKIE_FILE %q: %s", path, e));
  };
  auto contents = ReadAtMost(path, kAuthCookieHeader.size() + kAuthCookieLen + 1);
  if (!contents) return wrap(contents.error());
  auto cookie = ParseAuthCookie(*contents);
  if (!cookie) return wrap(cookie.error());
  return cookie;
}

ExtOrHash ComputeExtOrHash(const AuthCookie& cookie, std::string_view text,
                           const ExtOrNonce& client_nonce, const ExtOrNonce& server_nonce) {
  crypto::HmacSha256 h(cookie);
  h.Update(AsBytes(text));
  h.Update(client_nonce);
  h.Update(server_nonce);
  return h.Final();
}

asio::awaitable<Result<void>> ExtOrPortAuthenticate(net::Conn& c, const std::string& cookie_path) {
  // Tor lists the methods it offers, ending with 0x00.
  bool safe_cookie = false;
  size_t count = 0;
  for (;; count++) {
    if (count >= 256) co_return Fail("read 256 auth types without seeing \\x00");
    uint8_t b;
    if (auto r = co_await net::ReadFull(c, std::span(&b, 1)); !r) co_return Fail(r.error());
    if (b == 0) break;
    if (b == kExtOrAuthSafeCookie) safe_cookie = true;
  }
  if (!safe_cookie) co_return Fail("server didn't offer auth type 1");

  std::array<uint8_t, 1 + kExtOrNonceLen> hello;
  hello[0] = kExtOrAuthSafeCookie;
  common::csrand::Bytes(std::span(hello).subspan(1));
  ExtOrNonce client_nonce;
  std::copy(hello.begin() + 1, hello.end(), client_nonce.begin());
  if (auto w = co_await c.Write(hello); !w) co_return Fail(w.error());

  std::array<uint8_t, kExtOrHashLen + kExtOrNonceLen> answer;
  if (auto r = co_await net::ReadFull(c, answer); !r) co_return Fail(r.error());
  ExtOrHash server_hash;
  ExtOrNonce server_nonce;
  std::copy(answer.begin(), answer.begin() + kExtOrHashLen, server_hash.begin());
  std::copy(answer.begin() + kExtOrHashLen, answer.end(), server_nonce.begin());

  // Read anew for every connection: Tor rewrites the cookie when it restarts.
  auto cookie = ReadAuthCookieFile(cookie_path);
  if (!cookie) co_return Fail(cookie.error());
  ExtOrHash expected = ComputeExtOrHash(*cookie, kServerHashText, client_nonce, server_nonce);
  if (!crypto::ConstantTimeEqual(expected, server_hash)) co_return Fail("mismatch in server hash");
  ExtOrHash client_hash = ComputeExtOrHash(*cookie, kClientHashText, client_nonce, server_nonce);
  if (auto w = co_await c.Write(client_hash); !w) co_return Fail(w.error());

  uint8_t status;
  if (auto r = co_await net::ReadFull(c, std::span(&status, 1)); !r) co_return Fail(r.error());
  if (status != 1) co_return Fail("server rejected authentication");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ExtOrPortSetMetadata(net::Conn& c, const std::string& addr,
                                                   const std::string& name) {
  auto send = [&c](uint16_t cmd, std::string_view body) -> asio::awaitable<Result<void>> {
    auto frame = ExtOrCommand(cmd, body);
    if (!frame) co_return Fail(frame.error());
    if (auto w = co_await c.Write(*frame); !w) co_return Fail(w.error());
    co_return Result<void>{};
  };
  if (!addr.empty()) {
    if (auto r = co_await send(kExtOrCmdUserAddr, addr); !r) co_return r;
  }
  if (!name.empty()) {
    if (auto r = co_await send(kExtOrCmdTransport, name); !r) co_return r;
  }
  if (auto r = co_await send(kExtOrCmdDone, {}); !r) co_return r;

  std::array<uint8_t, 4> head;
  if (auto r = co_await net::ReadFull(c, head); !r) co_return Fail(r.error());
  const uint16_t cmd = uint16_t(head[0] << 8 | head[1]);
  const size_t len = size_t(head[2] << 8 | head[3]);
  if (len > 0) {
    std::vector<uint8_t> body(len);
    if (auto r = co_await net::ReadFull(c, body); !r) co_return Fail(r.error());
  }
  co_return ExtOrReplyStatus(cmd);
}

bool UsesExtOrPort(const pt::ServerConfig& info) {
  return info.extended_or_addr && !info.auth_cookie_path.empty();
}

asio::awaitable<Result<net::ConnPtr>> ConnectToTor(
    const pt::ServerConfig& info, std::string client_addr, std::string method_name,
    std::function<void(const net::ConnPtr&)> dialed) {
  if (!UsesExtOrPort(info)) {
    co_return co_await net::DialTcp("tcp", net::EndpointString(*info.or_addr));
  }
  auto conn = co_await net::DialTcp("tcp", net::EndpointString(*info.extended_or_addr));
  if (!conn) co_return Fail(conn.error());
  net::ConnPtr c = std::move(*conn);
  if (dialed) dialed(c);
  auto exchange = [&]() -> asio::awaitable<Result<void>> {
    if (auto d = c->SetDeadline(net::Clock::now() + kExtOrTimeout); !d) co_return d;
    if (auto r = co_await ExtOrPortAuthenticate(*c, info.auth_cookie_path); !r) co_return r;
    if (auto r = co_await ExtOrPortSetMetadata(*c, client_addr, method_name); !r) co_return r;
    co_return c->SetDeadline(net::kNoDeadline);
  };
  if (auto r = co_await exchange(); !r) {
    c->Close();
    co_return Fail(r.error());
  }
  co_return c;
}

}  // namespace vp::lib
