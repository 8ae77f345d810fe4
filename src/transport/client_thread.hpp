#pragma once
// The one I/O thread that the clients of this layer (TCP, WebSocket) run their operations
// and continuations on. Internal to src/transport: only its .cpp files include this header.
#include <boost/asio/io_context.hpp>

namespace kelmora::transport {

//! The thread's context, started on first use; at exit it is stopped, its thread joined, and
//! the operations still pending are dropped. A continuation that throws is logged and the
//! thread goes on.
boost::asio::io_context& client_io();

}  // namespace kelmora::transport
