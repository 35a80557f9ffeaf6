// Boost.URL's compiled part, built into the core (Debian ships it as headers only).
#include <boost/url/src.hpp>
