// The interfaces every transport implements.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/error.h"
#include "net/conn.h"

namespace vp::transports::base {

namespace asio = boost::asio;
using net::ConnPtr;
using net::DialFunc;

// What ClientFactory::ParseArgs produces; a factory recognises its own by
// dynamic_cast and hands anything else back as "invalid argument type for args".
struct ParsedArgs {
  virtual ~ParsedArgs() = default;
};
using ParsedArgsPtr = std::shared_ptr<const ParsedArgs>;

// How a transport tells the operator of something that is not about one
// connection (a shared service lost and found again): transports never log,
// so the driver hands one in, which logs the message and tells Tor. Called
// from any thread.
enum class ReportLevel { kInfo, kNotice, kWarning };
using Reporter = std::function<void(ReportLevel level, const std::string& message)>;

class Transport;
using TransportPtr = std::shared_ptr<const Transport>;

// The end of a connection a transport's side speaks for: the client dials and
// starts the handshake, the server accepts and answers.
enum class Role { kClient, kServer };

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual TransportPtr Transport() const = 0;
  virtual Result<ParsedArgsPtr> ParseArgs(const Args& args) const = 0;
  // Opens the underlying connection through `dial` and runs the client side.
  virtual asio::awaitable<Result<ConnPtr>> Dial(std::string network, std::string address,
                                                DialFunc dial, ParsedArgsPtr args) const = 0;
  // What most likely went wrong when Dial failed after the underlying
  // connection was up, in words for the person who wrote the bridge line;
  // empty when the error says it best.
  virtual std::string HandshakeFailureHint(const Error& err) const {
    (void)err;
    return {};
  }
};

class ServerFactory {
 public:
  virtual ~ServerFactory() = default;
  virtual TransportPtr Transport() const = 0;
  // The arguments a client needs, announced in the SMETHOD line.
  virtual std::optional<vp::Args> Args() const = 0;
  // Runs the server side over an accepted connection.
  virtual asio::awaitable<Result<ConnPtr>> WrapConn(ConnPtr conn) const = 0;
};

using ClientFactoryPtr = std::shared_ptr<const ClientFactory>;
using ServerFactoryPtr = std::shared_ptr<const ServerFactory>;

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  virtual ~Transport() = default;
  virtual Result<ClientFactoryPtr> ClientFactory(const std::string& state_dir) const = 0;
  virtual std::string Name() const = 0;
  virtual Result<ServerFactoryPtr> ServerFactory(const std::string& state_dir,
                                                 const std::optional<vp::Args>& options) const = 0;
  // The ServerTransportOptions keys the bridge reads; the process warns the
  // operator about any other key, which is most likely a typing mistake.
  virtual std::vector<std::string> ServerOptionKeys() const = 0;
};

}  // namespace vp::transports::base
