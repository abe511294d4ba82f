// The application object of the fuzz targets that drive widgets: offscreen, made once in
// LLVMFuzzerInitialize and never destroyed (at exit Qt's own statics may already be gone).
// Include it in one source of a target only.
#pragma once

#include <QApplication>

#include <cstdlib>

namespace velmor::fuzz {

inline QApplication& StartApplication(const char* name) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(name), nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

} // namespace velmor::fuzz

// fontconfig keeps what it reads at start-up for the life of the process: not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
