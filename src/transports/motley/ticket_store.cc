#include "transports/motley/ticket_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/base32.h"
#include "core/format.h"

namespace vp::transports::motley {

namespace json = boost::json;

const Error errInvalidTicket("motley: invalid serialized ticket");

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

Error fileError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<uint8_t>(reason[0])));
  return Errorf("%s %s: %s", op, path, reason);
}

// The whole file, std::nullopt when it does not exist.
Result<std::optional<std::string>> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(fileError("open", path, errno));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(fileError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

// Replaces `path` with `data` so that a reader, or the next start after a
// crash, sees either the old content or the new, never a part of it.
Result<void> replaceFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return Fail(fileError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(fileError(op, tmp, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fileError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fileError("rename", tmp, err));
  }
  // Make the rename itself durable. Failing here changes nothing already
  // visible, so it is not reported.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// One member of the file, or std::nullopt when it is not a usable ticket.
std::optional<motleyTicket> ticketFromJson(const json::value& v) {
  const json::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  const json::value* kt = o->if_contains("key-ticket");
  const json::value* at = o->if_contains("issuedAt");
  if (kt == nullptr || !kt->is_string() || at == nullptr) return std::nullopt;
  int64_t issuedAt = 0;
  if (const int64_t* i = at->if_int64()) {
    issuedAt = *i;
  } else {
    return std::nullopt;
  }
  auto raw = Base32Decode(std::string_view(kt->get_string()));
  if (!raw || raw->size() != rawTicketLength) return std::nullopt;
  auto t = newTicket(*raw, 0);
  t->issuedAt = issuedAt;
  return *t;
}

}  // namespace

Result<motleyTicket> newTicket(std::span<const uint8_t> raw, int64_t now) {
  if (raw.size() != rawTicketLength) return Fail(errInvalidTicket);
  motleyTicket t;
  std::copy_n(raw.begin(), ticketKeyLength, t.key.begin());
  std::copy_n(raw.begin() + ticketKeyLength, ticketLength, t.ticket.begin());
  t.issuedAt = now;
  return t;
}

Result<std::shared_ptr<TicketStore>> TicketStore::Load(const std::string& stateDir,
                                                       UnixClock clock) {
  auto s = std::make_shared<TicketStore>(
      (std::filesystem::path(stateDir) / ticketFileName).string(), std::move(clock));
  auto data = readWhole(s->filePath_);
  if (!data) return Fail(data.error());
  if (!*data) return s;

  auto loadError = [&](std::string_view reason) {
    return Fail(Errorf("failed to load ticket store '%s': '%s'", s->filePath_, reason));
  };
  boost::system::error_code ec;
  json::value doc = json::parse(**data, ec);
  if (ec) return loadError(ec.message());
  const json::object* members = doc.if_object();
  if (members == nullptr) return loadError("not a JSON object");

  const int64_t now = s->clock_();
  for (const auto& member : *members) {
    auto t = ticketFromJson(member.value());
    if (!t || !t->isValid(now)) continue;
    s->store_[std::string(member.key())] = *t;
  }
  return s;
}

Result<std::optional<motleyTicket>> TicketStore::getTicket(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto it = store_.find(addr);
  if (it == store_.end()) return std::optional<motleyTicket>();
  motleyTicket t = it->second;
  store_.erase(it);
  if (auto st = serialize(); !st) return Fail(st.error());
  if (!t.isValid(clock_())) return std::optional<motleyTicket>();
  return std::optional<motleyTicket>(t);
}

void TicketStore::storeTicket(const std::string& addr, std::span<const uint8_t> rawT) {
  auto t = newTicket(rawT, clock_());
  if (!t) return;
  std::lock_guard lock(mu_);
  store_[addr] = *t;
  (void)serialize();
}

Result<void> TicketStore::serialize() {
  // store_ is ordered by name, byte by byte, which is the file's order.
  json::object doc;
  std::array<uint8_t, rawTicketLength> raw;
  for (const auto& [addr, t] : store_) {
    std::copy(t.key.begin(), t.key.end(), raw.begin());
    std::copy(t.ticket.begin(), t.ticket.end(), raw.begin() + ticketKeyLength);
    json::object entry;
    entry["key-ticket"] = Base32Encode(raw);
    entry["issuedAt"] = t.issuedAt;
    doc[addr] = std::move(entry);
  }
  return replaceFile(filePath_, json::serialize(doc));
}

}  // namespace vp::transports::motley
