#include "Application.h"
#include "Form1.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    velmor::InitialiseApplication(application);
    velmor::emulator::TForm1 Form1;
    return velmor::RunMainWindow(Form1);
}
