#include "proxy/http_reply.h"

#include <cstring>
#include <string_view>

#include "core/format.h"

namespace vp::proxy {

namespace http = boost::beast::http;

namespace {

// Once the status line is complete in `buf`: its reason phrase (empty when
// there is none). A status line that ends right after the code, which the
// parser refuses for want of the space before the reason, gets that space.
std::optional<std::string> TakeStatusLine(boost::beast::flat_buffer& buf) {
  const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // "HTTP/1.1 200" is 12 characters; the parser judges anything else.
  constexpr size_t code_end = 12;
  if (line.size() < code_end || !line.starts_with("HTTP/")) return std::string();
  if (line.size() == code_end && buf.size() < buf.max_size()) {
    std::string fixed(text.substr(0, code_end));
    fixed += ' ';
    fixed += text.substr(code_end);
    buf.clear();
    auto space = buf.prepare(fixed.size());
    std::memcpy(space.data(), fixed.data(), fixed.size());
    buf.commit(fixed.size());
    return std::string();
  }
  std::string reason(line.substr(code_end));
  if (!reason.empty() && reason.front() == ' ') reason.erase(0, 1);
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return reason;
}

Error HeaderLimitError() {
  return Errorf("malformed HTTP response: %s",
                http::make_error_code(http::error::header_limit).message());
}

}  // namespace

ConnectReplyReader::ConnectReplyReader() : buf_(kHeaderLimit + kReadChunk) {
  parser_.header_limit(kHeaderLimit);
}

Result<bool> ConnectReplyReader::Parse() {
  if (!reason_) {
    if (auto fixed = TakeStatusLine(buf_)) reason_ = std::move(*fixed);
  }
  if (buf_.size() > 0 && reason_) {
    boost::system::error_code ec;
    size_t used = parser_.put(buf_.data(), ec);
    buf_.consume(used);
    parsed_ += used;
    // Beast applies its limit to what it has not yet taken, and it takes
    // whole fields early only when they were complete on its first look: on
    // its own, how long a head may be would depend on how the reads fell.
    if (parser_.is_header_done()) {
      if (parsed_ > kHeaderLimit) return Fail(HeaderLimitError());
      return true;
    }
    if (ec && ec != http::error::need_more) {
      return Fail(Errorf("malformed HTTP response: %s", ec.message()));
    }
    if (parsed_ + buf_.size() > kHeaderLimit) return Fail(HeaderLimitError());
  }
  return false;
}

Result<std::span<uint8_t>> ConnectReplyReader::Space() {
  if (buf_.size() + kReadChunk > buf_.max_size()) {
    return Fail(Error("malformed HTTP response: header too long"));
  }
  auto space = buf_.prepare(kReadChunk);
  return std::span(static_cast<uint8_t*>(space.data()), space.size());
}

void ConnectReplyReader::Commit(size_t n) {
  buf_.commit(n);
}

Result<void> ConnectReplyReader::Outcome() const {
  const auto& res = parser_.get();
  if (res.result_int() != 200) {
    std::string status = std::to_string(res.result_int());
    if (!reason_->empty()) status += " " + *reason_;
    return Fail(Errorf("proxy error: %s", status));
  }
  return {};
}

std::vector<uint8_t> ConnectReplyReader::Rest() const {
  auto data = static_cast<const uint8_t*>(buf_.data().data());
  return std::vector<uint8_t>(data, data + buf_.size());
}

}  // namespace vp::proxy
