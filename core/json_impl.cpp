// Boost.JSON's compiled part, built into the core (Debian ships it as headers only).
#include <boost/json/src.hpp>
