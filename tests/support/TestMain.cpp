// Every test binary runs with a real QApplication on the offscreen platform, so that windows,
// timers and the serial port behave as in the programs without a display.
#include "platform/widgets/Application.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    velmor::Application app(argc, argv); // as the programs start
    return RUN_ALL_TESTS();
}
