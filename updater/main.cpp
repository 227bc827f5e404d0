#include "updater/ui/qt_front_end.h"

#include <cstdio>
#include <cstdlib>

int main() {
    tavro::updater::QtFrontEnd front_end;
    const int status = tavro::updater::run_updater(front_end);
    std::fflush(stdout);
    std::fflush(stderr);
    // The update worker is never joined and may still be running; end without running
    // static destructors under it.
    std::_Exit(status);
}
