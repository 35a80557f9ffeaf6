// program_entry: the executable's main function.
#include "desktop/app.hpp"

int main() {
    return orvik_desktop::app_main();
}
