#include "lib/metrics.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log/log.h"
#include "core/format.h"
#include "net/address.h"
#include "runtime/process_setup.h"

namespace vp::lib {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

namespace {

// The shortest text that reads back as the same double: 0.05, not
// 0.050000000000000003, so that a rule written with le="0.05" matches.
std::string Float(double v) {
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf.data(), end);
}

void Counter(std::ostringstream& out, const char* name, const char* help) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " counter\n";
}

void Gauge(std::ostringstream& out, const char* name, const char* help) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n";
}

// Transport names are [A-Za-z0-9_]; nothing in them needs escaping in a label.
std::string Label(const TransportStats& s) {
  return "{transport=\"" + s.name + "\"}";
}

http::response<http::string_body> Reply(http::status status, std::string body,
                                        const char* content_type = "text/plain; charset=utf-8") {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, content_type);
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

class Server final : public MetricsServer {
 public:
  explicit Server(const StatsRegistry& stats)
      : acceptor_(io_), stats_(stats), started_(std::chrono::system_clock::now()) {}

  ~Server() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The descriptor number at or above which an accepted connection is
  // dropped: the kernel hands out the lowest free number, so a descriptor
  // that high means every one below it is taken.
  static int DescriptorCeiling() {
    const auto soft = runtime::DescriptorLimit();
    if (!soft) return INT_MAX;
    const auto limit = static_cast<long long>(*soft);
    return static_cast<int>(std::max<long long>(0, limit - kDescriptorReserve));
  }

  Result<void> Open(const Tcp::endpoint& addr) {
    boost::system::error_code ec;
    auto fail = [&] {
      return Fail(
          Error::Op("listen", "tcp", "", net::EndpointString(addr), Error::FromErrno(ec.value())));
    };
    if (acceptor_.open(addr.protocol(), ec); ec) return fail();
    acceptor_.set_option(Tcp::acceptor::reuse_address(true), ec);
    if (acceptor_.bind(addr, ec); ec) return fail();
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return fail();
    addr_ = net::EndpointString(acceptor_.local_endpoint(ec));
    return {};
  }

  std::string Addr() const override { return addr_; }

  void Start() {
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: wait rather than spin.
        asio::steady_timer t(io_, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (active_ >= kMaxConnections ||
          static_cast<long long>(socket.native_handle()) >= descriptor_ceiling_) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++active_;
      asio::co_spawn(io_, Session(std::move(socket)), [this](std::exception_ptr) { --active_; });
    }
  }

  // Takes one request's worth from the rate budget; false when it is spent.
  bool TakeToken() {
    const auto now = std::chrono::steady_clock::now();
    const double refill =
        std::chrono::duration<double>(now - tokens_at_).count() * kScrapesPerSecond;
    tokens_ = std::min<double>(kScrapesPerSecond, tokens_ + refill);
    tokens_at_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  const std::string& Page() {
    const auto now = std::chrono::steady_clock::now();
    if (page_.empty() || now - rendered_at_ >= kRenderInterval) {
      page_ = RenderMetrics(stats_, ReadProcessFigures(started_));
      rendered_at_ = now;
    }
    return page_;
  }

  asio::awaitable<void> Session(Tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // One deadline for the whole exchange: a client that reads its answer
    // slowly holds a slot no longer than one that asks slowly.
    stream.expires_after(kRequestTimeout);
    beast::flat_buffer buffer(kMaxRequestHeader + 1);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeader);
    parser.body_limit(0);
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    http::response<http::string_body> res;
    if (ec == beast::error::timeout) {
      co_return;  // a client too slow to ask gets no answer at all
    } else if (ec == http::error::header_limit || ec == asio::error::no_buffer_space ||
               ec == http::error::buffer_overflow) {
      res = Reply(http::status::request_header_fields_too_large, "request header too large\n");
    } else if (ec == http::error::body_limit) {
      res = Reply(http::status::payload_too_large, "request body too large\n");
    } else if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof) co_return;
      res = Reply(http::status::bad_request, "malformed request\n");
    } else if (!TakeToken()) {
      res = Reply(http::status::too_many_requests, "too many requests\n");
      res.set(http::field::retry_after, "1");
    } else if (parser.get().method() != http::verb::get) {
      res = Reply(http::status::method_not_allowed, "only GET\n");
      res.set(http::field::allow, "GET");
    } else if (parser.get().target() != "/metrics") {
      res = Reply(http::status::not_found, "try /metrics\n");
    } else {
      res = Reply(http::status::ok, Page(), "text/plain; version=0.0.4; charset=utf-8");
    }
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    beast::error_code ignored;
    stream.socket().shutdown(Tcp::socket::shutdown_both, ignored);
  }

  asio::io_context io_{1};  // before the acceptor, which is made on it
  Tcp::acceptor acceptor_;
  const StatsRegistry& stats_;
  std::chrono::system_clock::time_point started_;
  // All below is touched on the server's thread only.
  const int descriptor_ceiling_ = DescriptorCeiling();
  size_t active_ = 0;
  double tokens_ = kScrapesPerSecond;
  std::chrono::steady_clock::time_point tokens_at_ = std::chrono::steady_clock::now();
  std::string page_;
  std::chrono::steady_clock::time_point rendered_at_;
  std::string addr_;
  std::thread thread_;
};

}  // namespace

std::string RenderMetrics(const StatsRegistry& stats, const ProcessFigures& process) {
  const auto all = stats.All();
  std::ostringstream out;
  auto each = [&](const char* name, auto field) {
    for (const auto& s : all) out << name << Label(*s) << ' ' << field(*s) << '\n';
  };
  Counter(out, "vesperproxy_connections_total", "Connections accepted.");
  each("vesperproxy_connections_total",
       [](const TransportStats& s) { return s.connections.load(); });
  Gauge(out, "vesperproxy_connections_active", "Connections open now.");
  each("vesperproxy_connections_active", [](const TransportStats& s) { return s.active.load(); });
  Counter(out, "vesperproxy_handshakes_ok_total", "Handshakes completed.");
  each("vesperproxy_handshakes_ok_total",
       [](const TransportStats& s) { return s.handshakes_ok.load(); });
  Counter(out, "vesperproxy_handshakes_failed_total", "Handshakes failed.");
  each("vesperproxy_handshakes_failed_total",
       [](const TransportStats& s) { return s.handshakes_failed.load(); });
  Counter(out, "vesperproxy_bytes_in_total", "Bytes received from clients, unwrapped.");
  each("vesperproxy_bytes_in_total", [](const TransportStats& s) { return s.bytes_in.load(); });
  Counter(out, "vesperproxy_bytes_out_total", "Bytes sent to clients, before wrapping.");
  each("vesperproxy_bytes_out_total", [](const TransportStats& s) { return s.bytes_out.load(); });

  out << "# HELP vesperproxy_handshake_seconds Time from accepting to a completed handshake.\n"
         "# TYPE vesperproxy_handshake_seconds histogram\n";
  for (const auto& s : all) {
    const auto counts = s->handshake_seconds.Counts();
    uint64_t cumulative = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      cumulative += counts[i];
      out << "vesperproxy_handshake_seconds_bucket{transport=\"" << s->name << "\",le=\"";
      if (i < LatencyHistogram::kBounds.size()) {
        out << Float(LatencyHistogram::kBounds[i]);
      } else {
        out << "+Inf";
      }
      out << "\"} " << cumulative << '\n';
    }
    out << "vesperproxy_handshake_seconds_sum" << Label(*s) << ' '
        << Float(s->handshake_seconds.SumSeconds()) << '\n';
    out << "vesperproxy_handshake_seconds_count" << Label(*s) << ' ' << cumulative << '\n';
  }

  if (process.resident_bytes) {
    Gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.");
    out << "process_resident_memory_bytes " << *process.resident_bytes << '\n';
  }
  if (process.open_fds) {
    Gauge(out, "process_open_fds", "Open file descriptors.");
    out << "process_open_fds " << *process.open_fds << '\n';
  }
  if (process.cpu_seconds) {
    Counter(out, "process_cpu_seconds_total", "User and system CPU time in seconds.");
    out << "process_cpu_seconds_total " << Float(*process.cpu_seconds) << '\n';
  }
  Gauge(out, "process_start_time_seconds", "Start time of the process since the Unix epoch.");
  out << "process_start_time_seconds " << Float(process.start_time_seconds) << '\n';
  return out.str();
}

Result<std::unique_ptr<MetricsServer>> StartMetricsServer(const Tcp::endpoint& addr,
                                                          const StatsRegistry& stats) {
  auto server = std::make_unique<Server>(stats);
  if (auto r = server->Open(addr); !r) return Fail(r.error());
  server->Start();
  return std::unique_ptr<MetricsServer>(std::move(server));
}

}  // namespace vp::lib
