#include "transports/vesper/sharedreplay/shared_replay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "core/format.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "transports/vesper/redis/client.h"

namespace vp::transports::vesper::sharedreplay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDigestLabel = "vesper shared replay filter digest key v1";
// 16 bytes of HMAC-SHA256 keep keys short; a collision among the entries of
// one window is out of reach.
constexpr size_t kDigestBytes = 16;
// SET ... NX answers OK or nil; an error reply means it was not recorded.
constexpr redis::ReplyTypes kSetReplies = {redis::ReplyType::kStatus, redis::ReplyType::kNil,
                                           redis::ReplyType::kError};

// A request waiting for its verdict, shared by the caller and the
// connection thread. It holds nothing bound to the caller's executor beyond
// that executor itself, which the caller clears when it stops waiting: the
// connection thread may keep (and destroy) a Pending long after its caller,
// and the caller's io_context, are gone.
struct Pending {
  std::mutex mu;
  asio::any_io_executor ex;             // empty once the caller has stopped waiting
  asio::steady_timer* timer = nullptr;  // the caller's; valid while ex is set
  std::optional<Verdict> verdict;
};

// Hands the verdict over and wakes the caller, unless it has given up.
void Complete(const std::shared_ptr<Pending>& p, Verdict v) {
  std::lock_guard lock(p->mu);
  if (!p->ex) return;
  p->verdict = v;
  // Posted while the caller still waits, hence while its executor lives.
  asio::post(p->ex, [p] {
    std::lock_guard lock(p->mu);
    if (p->ex) p->timer->cancel();
  });
}

}  // namespace

DigestKey DeriveDigestKey(std::span<const uint8_t> shared_secret) {
  DigestKey key;
  auto info = std::span(reinterpret_cast<const uint8_t*>(kDigestLabel.data()), kDigestLabel.size());
  if (auto r = crypto::HkdfSha256(key, shared_secret, {}, info); !r) {
    Panic(Sprintf("BUG: %s", r.error()));
  }
  return key;
}

struct SharedReplayFilter::Impl {
  Impl(SharedReplayOptions o, base::Reporter r)
      : opts(std::move(o)), report(std::move(r)), scrubbed(opts.target.Scrubbed()) {}

  void Report(base::ReportLevel level, const std::string& message) const {
    if (report) report(level, message);
  }

  // On the connection thread, as every client event is.
  void OnEvent(const redis::Event& e) const {
    switch (e.kind) {
      case redis::Event::Kind::kConnected:
        Report(base::ReportLevel::kInfo,
               Sprintf("vesper - shared replay filter %s connected", scrubbed));
        break;
      case redis::Event::Kind::kRestored:
        Report(base::ReportLevel::kNotice,
               Sprintf("vesper - shared replay filter %s is reachable again: replay checks are "
                       "shared",
                       scrubbed));
        break;
      case redis::Event::Kind::kUnavailable:
        Report(base::ReportLevel::kWarning,
               Sprintf("vesper - shared replay filter %s unavailable (%s): replay checks are "
                       "local-only until it is back",
                       scrubbed, e.why));
        break;
    }
  }

  // Weighs each verdict of the shared filter; on the connection thread.
  void Weigh(Verdict v) {
    const auto now = Clock::now();
    if (now - window_start >= opts.refusal_window) {
      // A window without a majority of refusals re-arms the warning.
      if (!(refused * 2 > decided && decided >= kRefusalSample)) warned = false;
      window_start = now;
      refused = decided = 0;
    }
    ++decided;
    if (v == Verdict::kReplayed) ++refused;
    if (!warned && decided >= kRefusalSample && refused * 2 > decided) {
      warned = true;
      Report(base::ReportLevel::kWarning,
             Sprintf("vesper - shared replay filter %s refused %d of the last %d handshakes, "
                     "none of which this bridge had seen: either another bridge with this "
                     "identity is replaying them, or the server does not keep what it is told "
                     "(a read-only replica, or a proxy that answers nil to every SET)",
                     scrubbed, refused, decided));
    }
  }

  std::string KeyFor(std::span<const uint8_t> mac) const {
    auto d = crypto::HmacSha256Sum(opts.key, mac);
    return std::string(kKeyPrefix) + HexEncode(std::span<const uint8_t>(d).first(kDigestBytes));
  }

  SharedReplayOptions opts;
  base::Reporter report;
  std::string scrubbed;
  // Touched on the connection thread only.
  Clock::time_point window_start = Clock::now();
  int decided = 0, refused = 0;
  bool warned = false;
  // Last, so that its thread, which calls back into the above, stops first.
  std::unique_ptr<redis::Client> client;
};

Result<std::unique_ptr<SharedReplayFilter>> SharedReplayFilter::New(SharedReplayOptions options,
                                                                    base::Reporter report) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(report));
  redis::ClientOptions co;
  co.target = impl->opts.target;
  co.request_timeout = impl->opts.request_timeout;
  co.connect_timeout = impl->opts.connect_timeout;
  co.min_backoff = impl->opts.min_backoff;
  co.max_backoff = impl->opts.max_backoff;
  Impl* raw = impl.get();
  auto client =
      redis::Client::New(std::move(co), [raw](const redis::Event& e) { raw->OnEvent(e); });
  if (!client) return Fail(Sprintf("shared replay filter: %s", client.error()));
  impl->client = std::move(*client);
  return std::unique_ptr<SharedReplayFilter>(new SharedReplayFilter(std::move(impl)));
}

SharedReplayFilter::SharedReplayFilter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SharedReplayFilter::~SharedReplayFilter() = default;

asio::awaitable<Verdict> SharedReplayFilter::TestAndSet(std::span<const uint8_t> mac) {
  if (!impl_->client->Usable()) co_return Verdict::kUnavailable;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, impl_->opts.request_timeout);
  auto p = std::make_shared<Pending>();
  p->ex = ex;
  p->timer = &timer;
  Impl* impl = impl_.get();
  impl->client->Send(redis::FormatCommand({"SET", impl->KeyFor(mac), "1", "NX", "PX",
                                           std::to_string(impl->opts.ttl.count())}),
                     kSetReplies, [impl, p](std::optional<redis::Reply> r) {
                       if (!r || r->type == redis::ReplyType::kError) {
                         // Out of memory, a read-only replica, ...: not recorded.
                         Complete(p, Verdict::kUnavailable);
                         return;
                       }
                       const Verdict v =
                           r->type == redis::ReplyType::kNil ? Verdict::kReplayed : Verdict::kFresh;
                       impl->Weigh(v);
                       Complete(p, v);
                     });
  // The answer cancels the timer; otherwise the time-out ends the wait, and
  // an answer arriving later finds nobody waiting.
  co_await timer.async_wait(kUseTuple);
  Verdict v;
  {
    std::lock_guard lock(p->mu);
    p->ex = asio::any_io_executor();
    p->timer = nullptr;
    v = p->verdict.value_or(Verdict::kUnavailable);
  }
  co_return v;
}

std::string SharedReplayFilter::KeyFor(std::span<const uint8_t> mac) const {
  return impl_->KeyFor(mac);
}

bool SharedReplayFilter::Connected() const {
  return impl_->client->Usable();
}

const redis::Target& SharedReplayFilter::Target() const {
  return impl_->opts.target;
}

}  // namespace vp::transports::vesper::sharedreplay
