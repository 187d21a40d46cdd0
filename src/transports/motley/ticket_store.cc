#include "transports/motley/ticket_store.h"

#include <boost/json.hpp>

#include "core/base32.h"
#include "core/file.h"
#include "core/format.h"
#include "core/path.h"
#include "crypto/wiping_json.h"

namespace vp::transports::motley {

namespace json = boost::json;

const Error kErrInvalidTicket("motley: invalid serialized ticket");

namespace {

// One member of the file, or std::nullopt when it is not a usable ticket.
std::optional<Ticket> TicketFromJson(const json::value& v) {
  const json::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  const json::value* kt = o->if_contains("key-ticket");
  const json::value* at = o->if_contains("issuedAt");
  if (kt == nullptr || !kt->is_string() || at == nullptr) return std::nullopt;
  int64_t issued_at = 0;
  if (const int64_t* i = at->if_int64()) {
    issued_at = *i;
  } else {
    return std::nullopt;
  }
  auto raw = Base32Decode(std::string_view(kt->get_string()));
  if (!raw) return std::nullopt;
  auto t = NewTicket(*raw, 0);
  crypto::Wipe(*raw);
  if (!t) return std::nullopt;
  t->issued_at = issued_at;
  return *t;
}

}  // namespace

Result<Ticket> NewTicket(std::span<const uint8_t> raw, int64_t now) {
  if (raw.size() != kRawTicketLength) return Fail(kErrInvalidTicket);
  Ticket t;
  std::copy_n(raw.begin(), kTicketKeyLength, t.key.begin());
  std::copy_n(raw.begin() + kTicketKeyLength, kTicketLength, t.ticket.begin());
  t.issued_at = now;
  return t;
}

Result<std::shared_ptr<TicketStore>> TicketStore::Load(const std::string& state_dir,
                                                       UnixClock clock) {
  auto s = std::make_shared<TicketStore>(JoinPath(state_dir, kTicketFileName), std::move(clock));
  auto data = ReadFileAs<crypto::SecretString>(s->file_path_);
  if (!data && IsNotExist(data.error())) return s;
  if (!data) return Fail(data.error());

  auto load_error = [&](std::string_view reason) {
    return Fail(Errorf("failed to load ticket store '%s': '%s'", s->file_path_, reason));
  };
  boost::system::error_code ec;
  crypto::WipingJsonResource wiping;
  json::value doc = json::parse(*data, ec, &wiping);
  if (ec) return load_error(ec.message());
  const json::object* members = doc.if_object();
  if (members == nullptr) return load_error("not a JSON object");

  const int64_t now = s->clock_();
  for (const auto& member : *members) {
    auto t = TicketFromJson(member.value());
    if (!t || !t->IsValid(now)) continue;
    s->store_[std::string(member.key())] = *t;
  }
  return s;
}

Result<std::optional<Ticket>> TicketStore::GetTicket(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto it = store_.find(addr);
  if (it == store_.end()) return std::optional<Ticket>();
  Ticket t = it->second;
  store_.erase(it);
  if (auto st = Serialize(); !st) return Fail(st.error());
  if (!t.IsValid(clock_())) return std::optional<Ticket>();
  return std::optional<Ticket>(t);
}

void TicketStore::StoreTicket(const std::string& addr, std::span<const uint8_t> raw_t) {
  auto t = NewTicket(raw_t, clock_());
  if (!t) return;
  std::lock_guard lock(mu_);
  store_[addr] = *t;
  (void)Serialize();
}

Result<void> TicketStore::Serialize() {
  // store_ is ordered by name, byte by byte, which is the file's order.
  // Every copy of a ticket's key, raw or as text, is wiped before it is freed.
  crypto::WipingJsonResource wiping;
  json::object doc(&wiping);
  crypto::Secret<kRawTicketLength> raw;
  for (const auto& [addr, t] : store_) {
    std::copy(t.key.begin(), t.key.end(), raw.begin());
    std::copy(t.ticket.begin(), t.ticket.end(), raw.begin() + kTicketKeyLength);
    std::string text = Base32Encode(raw);
    json::object entry(&wiping);
    entry["key-ticket"] = json::string_view(text);
    crypto::Wipe(text.data(), text.size());
    entry["issuedAt"] = t.issued_at;
    doc[addr] = std::move(entry);
  }
  const json::value v(std::move(doc), &wiping);
  json::serializer sr;
  sr.reset(&v);
  crypto::SecretString out;
  char buf[512];
  while (!sr.done()) {
    auto part = sr.read(buf);
    out.append(part.data(), part.size());
  }
  crypto::Wipe(buf, sizeof buf);
  return WriteFileAtomic(file_path_, out, 0600);
}

}  // namespace vp::transports::motley
