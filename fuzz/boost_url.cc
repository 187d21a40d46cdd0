// Boost.URL compiled into the fuzz build itself: the packaged library is
// built for libstdc++ and cannot be linked with libc++.
#include <boost/url/src.hpp>
