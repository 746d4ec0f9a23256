// Asio and Beast compiled once, here: separate compilation is switched on for the
// web library, the only one that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
