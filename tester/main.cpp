#include "Application.h"
#include "EventDispatcher.h"
#include "Form1.h"

int main(int argc, char** argv) {
    velmor::ChooseEventDispatcher();
    QApplication application(argc, argv);
    velmor::InitialiseApplication(application);
    velmor::tester::TForm1 Form1;
    return velmor::RunMainWindow(Form1);
}
