// The windows the benchmarks run, built five times: velmor-bench-tester and
// velmor-bench-emulator (the programs' own windows, started exactly as their main() does), and
// the yardsticks velmor-bench-minimal (a bare Qt Widgets window), velmor-bench-minimal-text
// (the same with one caption, so that it loads fonts as every window with text must) and
// velmor-bench-minimal-drawn (the captioned window with what costs both programs' windows more
// than captions: a bold "-" as the tester's readings, a second weight, and an 81 x 60 push button,
// whose outlines Qt draws on its thread pool, in the caption's letters). Each prints
//   shown <ns>      when its window is first exposed and painted (CLOCK_MONOTONIC)
// and, given --connect, then does what an operator would: the emulator chooses the first port
// in its list with the Down key, and both press "Подключить"; then it prints
//   connected
// and goes on running until it is ended. Given --exit-when-shown, it leaves as soon as it has
// printed "shown", so that a profiler (perf, callgrind) counts the start-up alone. An error that
// would have been shown in a box is printed instead and ends the program with status 3, so that a
// benchmark never waits on a modal box nobody can see.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

// 1 the tester, 2 the emulator, 0 the bare window, 3 the window with a caption, 4 the same with
// a bold label and a tall push button.
#define VELMOR_BENCH_FORM (VELMOR_BENCH_WINDOW == 1 || VELMOR_BENCH_WINDOW == 2)
#if VELMOR_BENCH_FORM
#include "platform/serial/ErrorPath.h"
#include "platform/widgets/Application.h"
#if VELMOR_BENCH_WINDOW == 1
#include "tester/Form1.h"
#else
#include "emulator/Form1.h"
#endif

#include <QKeyEvent>
#endif

namespace {

long long MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Notes the first exposure of any window; the stamp is taken on the next turn of the event
// loop, once the window has been painted in answer to it. Then it steps out of the way, so
// that the program runs on as it would without it.
class FirstExposure : public QObject {
public:
    std::function<void()> AfterShown;
    bool ExitWhenShown = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!seen_ && event->type() == QEvent::Expose && watched->isWindowType() &&
            static_cast<QWindow*>(watched)->isExposed()) {
            seen_ = true;
            QTimer::singleShot(0, this, [this] {
                QCoreApplication::instance()->removeEventFilter(this);
                std::printf("shown %lld\n", MonotonicNs());
                std::fflush(stdout);
                if (ExitWhenShown)
                    std::_Exit(0);
                if (AfterShown)
                    AfterShown();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen_ = false;
};

} // namespace

int main(int argc, char** argv) {
    const bool connect = argc > 1 && std::strcmp(argv[1], "--connect") == 0;
    const bool exitWhenShown = argc > 1 && std::strcmp(argv[1], "--exit-when-shown") == 0;
#if VELMOR_BENCH_FORM
    velmor::Application application(argc, argv); // as the programs start
#else
    QApplication application(argc, argv); // the yardsticks keep Qt's defaults
#endif
    FirstExposure exposure;
    exposure.ExitWhenShown = exitWhenShown;
    application.installEventFilter(&exposure);

#if !VELMOR_BENCH_FORM
    (void)connect;
    QWidget window;
    window.resize(284, 220);
#if VELMOR_BENCH_WINDOW >= 3
    QLabel caption(QStringLiteral("Hello"), &window);
    caption.move(16, 16);
#endif
#if VELMOR_BENCH_WINDOW == 4
    QLabel reading(QStringLiteral("-"), &window);
    QFont bold = reading.font();
    bold.setBold(true);
    reading.setFont(bold);
    reading.move(16, 40);
    QPushButton button(QStringLiteral("Hello"), &window);
    button.setGeometry(176, 37, 81, 60);
#endif
    window.show();
    return QApplication::exec();
#else
    velmor::SetErrorSink([](const QString&, const QString& text) {
        std::fprintf(stderr, "error: %s\n", qPrintable(text));
        std::_Exit(3);
    });
#if VELMOR_BENCH_WINDOW == 1
    velmor::tester::TForm1 Form1;
#else
    velmor::emulator::TForm1 Form1;
#endif
    if (connect)
        exposure.AfterShown = [&Form1] {
#if VELMOR_BENCH_WINDOW == 2
            // A key sent straight to the list, so that the driver links no more than the
            // program does.
            for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
                QKeyEvent key(type, Qt::Key_Down, Qt::NoModifier);
                QCoreApplication::sendEvent(Form1.AfPortComboBox1, &key);
            }
#endif
            Form1.Button1->click();
            if (!Form1.Connected) {
                std::puts("not connected");
                std::fflush(stdout);
                std::_Exit(4);
            }
            std::puts("connected");
            std::fflush(stdout);
        };
    return velmor::RunMainWindow(Form1);
#endif
}
