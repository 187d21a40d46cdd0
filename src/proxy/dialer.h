// The upstream proxy dialers: HTTP CONNECT (http), SOCKS4 (socks4a) and
// SOCKS5 (socks5), chosen by the scheme of the proxy URI that client set-up
// accepted.
//
// Each outgoing connection gets a dialer of its own built from the URI; a
// transport only ever sees that dialer's dial function. None of the dialers
// sets a deadline of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "net/conn.h"
#include "pt/proxy_uri.h"

namespace vp::proxy {

// A dialer for one connection through the proxy, chosen by the URI's
// scheme; its own connections to the proxy are made with `forward`.
Result<net::DialFunc> NewDialer(const pt::ProxyUri& uri, net::DialFunc forward);

}  // namespace vp::proxy
