// Beast, compiled once for the whole program. Every other unit sees its
// headers with BOOST_BEAST_SEPARATE_COMPILATION defined, so the non-template
// code is built here instead of in each unit that includes them.
#include <boost/beast/src.hpp>
