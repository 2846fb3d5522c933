// Asio's TLS layer compiled once for this test program (Asio itself is compiled in core).
#include <boost/asio/ssl/impl/src.hpp>
