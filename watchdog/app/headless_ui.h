// A user interface without windows: it only waits until it is told to quit. Used where
// no desktop is wanted, and as the stand-in until a windowed interface is plugged in.
#pragma once

#include "common/sync.h"
#include "watchdog/app/app.h"

namespace tavro::watchdog {

class HeadlessUserInterface : public UserInterface {
public:
    bool run() override {
        quit_.wait();
        return true;
    }
    void quit() override { quit_.set(); }

private:
    Event quit_;
};

}  // namespace tavro::watchdog
