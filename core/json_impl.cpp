// Boost.JSON's compiled part, built into the base library (Debian ships it as headers only).
#include <boost/json/src.hpp>
