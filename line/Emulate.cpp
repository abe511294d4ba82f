#include "line/Emulate.h"

#include "line/LineSupport.h"
#include "line/ModeSupport.h"
#include "platform/serial/ErrorPath.h"
#include "platform/serial/TAfComPort.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

namespace velmor::line {

namespace {

// The traffic of the played module, printed as the line prints it, with the decoder's gap
// closing what went quiet.
class Traffic {
public:
    explicit Traffic(Output& out) : out_(out) {
        expiry_.setSingleShot(true);
        QObject::connect(&expiry_, &QTimer::timeout, [this] {
            out_.Lines(decoder_.Expire(clock_.Now()));
            schedule();
        });
    }
    void Heard(TrafficDirection from, const void* bytes, int count) {
        out_.Lines(decoder_.Feed(from, static_cast<const Byte*>(bytes),
                                 static_cast<std::size_t>(count), clock_.Now()));
        schedule();
    }
    void Summary() { out_.Lines({decoder_.Summary(clock_.Now())}); }
    void Finish() { out_.Finish(decoder_, clock_); }

private:
    void schedule() {
        const int wait = clock_.TimeoutUntil(decoder_.NextExpiry());
        if (wait < 0) {
            expiry_.stop();
        } else {
            expiry_.start(wait);
        }
    }
    Output& out_;
    LineClock clock_;
    TrafficDecoder decoder_;
    QTimer expiry_;
};

// The one way out for the switch's replies. Faults that make the module misbehave on demand
// (a reply changed, held back or damaged) belong here, between the switch and the port.
class ReplyPath {
public:
    ReplyPath(TAfComPort& port, Traffic& traffic) : port_(port), traffic_(traffic) {}
    void Send(const void* data, int count) {
        port_.WriteBytes(data, count);
        traffic_.Heard(TrafficDirection::ModuleToTester, data, count);
    }

private:
    TAfComPort& port_;
    Traffic& traffic_;
};

// The switch's serial line: requests read from the port, replies sent through the reply path.
class PlayedLine : public SerialLine {
public:
    PlayedLine(TAfComPort& port, Traffic& traffic, ReplyPath& replies)
        : port_(port), traffic_(traffic), replies_(replies) {}
    void ReadBytes(void* destination, int count) override {
        port_.ReadBytes(destination, count);
        traffic_.Heard(TrafficDirection::TesterToModule, destination, count);
    }
    void WriteBytes(const void* data, int count) override { replies_.Send(data, count); }

private:
    TAfComPort& port_;
    Traffic& traffic_;
    ReplyPath& replies_;
};

// A descriptor that turns readable on SIGUSR1; -1 on failure (said).
int SummarySignal() {
    sigset_t asked;
    sigemptyset(&asked);
    sigaddset(&asked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &asked, nullptr);
    const int fd = ::signalfd(-1, &asked, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        Fail(Errno("signalfd"));
    return fd;
}

bool TakeSignal(int fd) {
    signalfd_siginfo signal{};
    return ::read(fd, &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal);
}

} // namespace

int RunEmulate(const EmulateOptions& options, int endingFd) {
    const int summaryFd = SummarySignal();
    if (summaryFd < 0)
        return 1;
    ModeLoop loop;
    QCoreApplication& application = loop.Application();
    TAfComPort port;
    const std::optional<std::string> opened = OpenNamedPort(port, options.Port);
    if (!opened) {
        ::close(summaryFd);
        return 2;
    }
    const std::string& where = *opened;

    Output out(false, -1);
    Traffic traffic(out);
    ReplyPath replies(port, traffic);
    PlayedLine line(port, traffic, replies);
    emulator::EmulatedSwitch module(line);
    module.SetModuleAddress(options.Address);
    module.Temperature = [t = options.Temperature] { return t; };
    module.Humidity = [h = options.Humidity] { return h; };
    // As the operator would press the keys once connected.
    if (options.Relays & StateRelay1)
        module.Button2Click();
    if (options.Relays & StateRelay2)
        module.Button3Click();

    int status = 0;
    QObject::connect(&port, &TAfComPort::OnDataRecived, [&](QObject*, int count) {
        Guarded([&] { module.AfComPort1DataRecived(count); });
    });
    QObject::connect(&port, &TAfComPort::PortLost, [&] {
        Fail(where + " went away");
        status = 1;
        application.quit();
    });
    QSocketNotifier ending(endingFd, QSocketNotifier::Read);
    QObject::connect(&ending, &QSocketNotifier::activated, [&] {
        if (TakeSignal(endingFd))
            application.quit();
    });
    QSocketNotifier summary(summaryFd, QSocketNotifier::Read);
    QObject::connect(&summary, &QSocketNotifier::activated, [&] {
        while (TakeSignal(summaryFd))
            traffic.Summary();
    });
    std::fprintf(stderr,
                 "velmor-line: playing module %s on %s, temperature %d, humidity %d, relays %s\n",
                 HexBytesText(&options.Address, 1).c_str(), where.c_str(), options.Temperature,
                 options.Humidity, HexBytesText(&module.SwitchState, 1).c_str());
    application.exec();
    port.ClosePort();
    traffic.Finish();
    ::close(summaryFd);
    return status;
}

} // namespace velmor::line
