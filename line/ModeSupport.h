// What --check and --emulate share: the Qt Core loop they run the port component on, with its
// errors said as velmor-line's own, and opening the port they were given, named as everywhere
// else (a device path or comN, through the port map). Neither touches the window system.
#pragma once

#include "platform/serial/TAfComPort.h"

#include <QCoreApplication>

#include <chrono>
#include <optional>
#include <string>

namespace velmor::line {

class ModeLoop {
public:
    ModeLoop();
    ~ModeLoop();
    ModeLoop(const ModeLoop&) = delete;
    ModeLoop& operator=(const ModeLoop&) = delete;
    QCoreApplication& Application() { return application_; }

private:
    int argc_ = 1;
    char name_[12] = "velmor-line";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication application_{argc_, argv_};
};

// Opens the port named NAME in PORT; says why and returns nothing when it cannot (for an absent
// port, what stands at its path, in the listener's words), else returns how the port is named
// in the mode's lines ("COM 1 (/dev/pts/3)", or the path given). What it said is also left in
// `said`, when given (a report must say why a run could not start). A port that is not there
// is looked for again for `wait` (--wait), unless an ending signal comes on `signalFd`.
std::optional<std::string> OpenNamedPort(TAfComPort& port, const std::string& name,
                                         std::string* said = nullptr,
                                         std::chrono::milliseconds wait = {}, int signalFd = -1);

} // namespace velmor::line
