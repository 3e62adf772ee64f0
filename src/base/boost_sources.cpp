// Boost.JSON and Boost.URL are used without their compiled libraries: their sources are built
// here, once for the whole program.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
