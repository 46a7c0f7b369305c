// Asio and Beast are built in this one file (BOOST_*_SEPARATE_COMPILATION) so that the
// other files only parse their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
