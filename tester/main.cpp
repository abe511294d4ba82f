#include "platform/widgets/Application.h"
#include "tester/Form1.h"

// The application comes first because Qt widgets cannot exist without it.
int main(int argc, char** argv) {
    velmor::Application application(argc, argv);
    velmor::tester::TForm1 Form1;
    return velmor::RunMainWindow(Form1);
}
