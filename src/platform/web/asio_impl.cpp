// Asio and Beast compiled once for the whole program (separate compilation is
// switched on for every target in the top-level build).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
