/*
 * Runs the emulator's window, built after the application object and destroyed before it.
 */
#include "emulator/Form1.h"
#include "platform/widgets/Application.h"

int main(int argc, char** argv) {
    velmor::Application application(argc, argv);
    velmor::emulator::TForm1 Form1;
    return velmor::RunMainWindow(Form1);
}
