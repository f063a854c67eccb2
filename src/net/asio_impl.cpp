// Asio with its TLS layer, compiled once for the whole program. Every other
// unit sees its headers with BOOST_ASIO_SEPARATE_COMPILATION defined, so the
// non-template code is built here instead of in each unit that includes them
// (Beast's is in beast_impl.cpp).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
