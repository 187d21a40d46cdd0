#include "transports/motley/motley.h"

#include "transports/motley/client_args.h"
#include "transports/motley/conn.h"

namespace vp::transports::motley {

Result<base::ClientFactoryPtr> Transport::ClientFactory(const std::string& state_dir) const {
  auto store = TicketStore::Load(state_dir);
  if (!store) return Fail(store.error());
  return std::make_shared<motley::ClientFactory>(shared_from_this(), std::move(*store));
}

Result<base::ServerFactoryPtr> Transport::ServerFactory(const std::string&,
                                                        const std::optional<vp::Args>&) const {
  return Fail("server not supported");
}

base::TransportPtr NewTransport() {
  return std::make_shared<Transport>();
}

Result<base::ParsedArgsPtr> ClientFactory::ParseArgs(const Args& args) const {
  auto ca = NewClientArgs(args);
  if (!ca) return Fail(ca.error());
  return base::ParsedArgsPtr(std::move(*ca));
}

asio::awaitable<Result<base::ConnPtr>> ClientFactory::Dial(std::string network, std::string address,
                                                           base::DialFunc dial,
                                                           base::ParsedArgsPtr args) const {
  auto ca = std::dynamic_pointer_cast<const ClientArgs>(args);
  if (!ca) co_return Fail("invalid argument type for args");
  auto conn = co_await dial(std::move(network), std::move(address));
  if (!conn) co_return Fail(conn.error());
  auto c = co_await Conn::NewClient(*conn, ticket_store_, std::move(ca));
  if (!c) {
    (*conn)->Close();
    co_return Fail(c.error());
  }
  co_return base::ConnPtr(std::move(*c));
}

}  // namespace vp::transports::motley
