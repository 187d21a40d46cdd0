// What the network code takes from inside Asio's epoll reactor, for the two
// things its public interface cannot do: give back the state of closed
// sockets (io_pool.cc), and wait for a socket a read has just drained
// without a system call (tcp.cc). Both depend on the reactor's private
// layout, so they are built only for the one Asio they were written
// against; with any other, VP_REACTOR_ACCESS is undefined and the code
// takes Asio's public path.
#pragma once

#include <boost/asio/detail/config.hpp>
#include <boost/version.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    BOOST_VERSION == 108100
#define VP_REACTOR_ACCESS 1

#include <boost/asio/detail/epoll_reactor.hpp>

namespace vp::net::reactor_access {

using Reactor = boost::asio::detail::epoll_reactor;

// Explicit instantiation may name private and protected members: each
// instantiation of Expose hands one of them out through a friend function,
// found by its tag type, which declares it:
//
//   struct PoolTag { friend constexpr auto MemberOf(PoolTag); };
//   template struct Expose<&Reactor::registered_descriptors_, PoolTag>;
//   ... reactor.*MemberOf(PoolTag{}) ...
template <auto Member, typename Tag>
struct Expose {
  friend constexpr auto MemberOf(Tag) { return Member; }
};

}  // namespace vp::net::reactor_access

#endif
