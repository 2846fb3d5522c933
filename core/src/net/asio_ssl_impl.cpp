// Boost.Asio's TLS layer compiled once for the whole program (the WebSocket clients use it).
#include <boost/asio/ssl/impl/src.hpp>
