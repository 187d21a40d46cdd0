/*
 * Runs the program as a courier_lite client and talks to its SOCKS5 port over a blocking socket.
 * CourierClient takes the listening address from the status lines, and SocksStream then does the
 * whole handshake in its constructor: method choice, credentials that carry the transport
 * arguments, CONNECT. Neither constructor reports failure by itself, so callers check Ok() and
 * Error() before going on.
 */
#include "transports/courierlite/client_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vp::testing {

CourierClient::CourierClient(const std::map<std::string, std::string>& extra_env) {
  SpawnOptions o;
  o.env = {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
           {"TOR_PT_CLIENT_TRANSPORTS", "courier_lite"},
           {"TOR_PT_STATE_LOCATION", dir_.Join("state")},
           {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"}};
  // Extra variables come last and replace a default of the same name.
  for (const auto& [k, v] : extra_env) o.env[k] = v;
  proc_ = std::make_unique<Process>(o);
  // Returning here leaves socks_addr_ empty, which makes Ok() false.
  if (!proc_->WaitForStdout("CMETHODS DONE\n", 10s)) return;
  const std::string prefix = "CMETHOD courier_lite socks5 ";
  for (const auto& line : SplitLines(proc_->Stdout())) {
    if (line.starts_with(prefix)) socks_addr_ = line.substr(prefix.size());
  }
}

CourierClient::~CourierClient() {
  if (proc_ && proc_->Running()) proc_->Kill();
}

int CourierClient::Stop() {
  proc_->CloseStdin();
  auto st = proc_->Wait(5s);
  // -1 means the program had not exited within 5 seconds; the destructor then kills it.
  return st ? *st : -1;
}

SocksStream::SocksStream(const std::string& socks_addr, const std::string& args,
                         std::chrono::milliseconds limit) {
  auto colon = socks_addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(socks_addr.substr(colon + 1))));
  inet_pton(AF_INET, socks_addr.substr(0, colon).c_str(), &sa.sin_addr);
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // The limit is split into seconds and microseconds: 1500 ms gives 1 and 500000.
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error_ = "connect: " + std::string(strerror(errno));
    return;
  }
  // Greeting offering username/password only (RFC 1928, RFC 1929).
  if (!WriteAll(std::string("\x05\x01\x02", 3)) || ReadN(2) != std::string("\x05\x02", 2)) {
    error_ = "method negotiation failed";
    return;
  }
  std::string user = args.substr(0, std::min<size_t>(args.size(), 255));
  // 300 bytes of arguments split into 255 and 45. Up to 255 fit in the username, and a single NUL
  // keeps the password from being empty.
  std::string pass = args.size() > 255 ? args.substr(255) : std::string(1, '\0');
  std::string auth = "\x01";
  auth += static_cast<char>(user.size());
  auth += user;
  auth += static_cast<char>(pass.size());
  auth += pass;
  if (!WriteAll(auth) || ReadN(2) != std::string("\x01\x00", 2)) {
    error_ = "authentication refused";
    return;
  }
  // CONNECT to a documentation address: courier_lite goes where its URL says.
  const std::string req("\x05\x01\x00\x01\xc0\x00\x02\x01\x01\xbb", 10);
  std::string rep;
  // Ten bytes is the length of a reply that carries an IPv4 address.
  if (!WriteAll(req) || (rep = ReadN(10)).size() != 10) {
    error_ = "no reply to CONNECT";
    return;
  }
  reply_ = static_cast<uint8_t>(rep[1]);
  if (reply_ != 0) error_ = "CONNECT refused with reply " + std::to_string(reply_);
}

SocksStream::~SocksStream() {
  Close();
}

void SocksStream::Close() {
  if (fd_ >= 0) close(fd_);
  // Resetting the descriptor lets Close run again from the destructor without closing twice.
  fd_ = -1;
}

bool SocksStream::WriteAll(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program.
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string SocksStream::ReadN(size_t n) {
  std::string out;
  std::vector<char> buf(65536);
  while (out.size() < n) {
    ssize_t r = recv(fd_, buf.data(), std::min(buf.size(), n - out.size()), 0);
    // End of stream, error and time-out all return what came so far, so callers must check the
    // size or content.
    if (r <= 0) break;
    out.append(buf.data(), static_cast<size_t>(r));
  }
  return out;
}

}  // namespace vp::testing
