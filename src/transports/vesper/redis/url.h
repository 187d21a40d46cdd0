// Where a Redis server is, from one URL:
//
//   redis://[[user]:password@]host[:port][/db]     plain TCP (port 6379)
//   rediss://[[user]:password@]host[:port][/db][?cacert=/path/ca.pem]
//                                                  TLS, server certificate
//                                                  checked against the
//                                                  system roots or `cacert`
//   unix://[[user]:password@]/path/to/socket[?db=N]
//
// A user and password percent-decode. The password is a secret: errors never
// quote the URL, and Scrubbed() is the only form that may be logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vp::transports::vesper::redis {

struct Target {
  enum class Kind { kTcp, kTls, kUnix };
  Kind kind = Kind::kTcp;
  std::string host;  // kTcp, kTls: a name or an IP literal, without brackets
  uint16_t port = 6379;
  std::string path;  // kUnix: the socket's path
  std::string user;  // empty: AUTH with the password alone
  std::string password;
  bool has_password = false;
  int db = 0;
  std::string ca_file;  // kTls: empty means the system roots

  // The URL with the password replaced by "***", for log lines.
  std::string Scrubbed() const;
};

// Parses the URL. Errors name what is wrong without repeating the URL.
Result<Target> ParseUrl(std::string_view url);

}  // namespace vp::transports::vesper::redis
