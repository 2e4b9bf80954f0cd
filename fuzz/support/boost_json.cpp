// Boost.JSON's own sources, compiled into the fuzz targets with coverage instrumentation so that the fuzzer
// sees inside the parser (the installed shared library is not instrumented).
#include <boost/json/src.hpp>
