#include "line/Emulate.h"

#include "line/LineSupport.h"
#include "line/ModeSupport.h"
#include "platform/serial/ErrorPath.h"
#include "platform/serial/TAfComPort.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <deque>

namespace velmor::line {

namespace {

// The traffic of the played module, printed as the line prints it, with the decoder's gap
// closing what went quiet.
class Traffic {
public:
    explicit Traffic(Output& out) : out_(out) {
        out_.Follow(decoder_);
        expiry_.setSingleShot(true);
        QObject::connect(&expiry_, &QTimer::timeout, [this] {
            out_.Lines(decoder_.Expire(clock_.Now()));
            schedule();
        });
        // --stats: the summary so far, every so often.
        stats_.setSingleShot(true);
        QObject::connect(&stats_, &QTimer::timeout, [this] {
            out_.Stats(decoder_, clock_.Now());
            scheduleStats();
        });
        scheduleStats();
    }
    void Heard(TrafficDirection from, const void* bytes, int count) {
        out_.Lines(decoder_.Feed(from, static_cast<const Byte*>(bytes),
                                 static_cast<std::size_t>(count), clock_.Now()));
        schedule();
    }
    void Fault(const std::string& note) {
        out_.Lines({decoder_.Fault(clock_.Now(), TrafficDirection::ModuleToTester, note)});
    }
    TrafficTime Now() const { return clock_.Now(); }
    int TimeoutUntil(TrafficTime at) const { return clock_.TimeoutUntil(at); }
    void Summary() { out_.Summary(decoder_, clock_.Now()); }
    void Finish() { out_.Finish(decoder_, clock_); }

private:
    void scheduleStats() {
        if (const std::optional<TrafficTime> at = out_.NextStats(clock_.Now()))
            stats_.start(std::max(0, clock_.TimeoutUntil(*at)));
    }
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
    QTimer stats_;
};

// The one way out for the switch's replies. With faults, each reply goes through the fault
// engine, which says what to write when (nothing, damaged, later, in pieces) and adds noise
// bursts of its own; what is not due yet waits here, in order, for its time.
class ReplyPath {
public:
    ReplyPath(TAfComPort& port, Traffic& traffic, const EmulateOptions& options)
        : port_(port), traffic_(traffic) {
        if (options.Faults && options.Faults->Replies.Any())
            faults_.emplace(options.Faults->Replies, options.Seed, 1);
        due_.setSingleShot(true);
        QObject::connect(&due_, &QTimer::timeout, [this] { Guarded([this] { deliver(); }); });
        if (faults_)
            schedule();
    }
    void Send(const void* data, int count) {
        traffic_.Heard(TrafficDirection::ModuleToTester, data, count);
        if (!faults_) {
            port_.WriteBytes(data, count);
            return;
        }
        take(faults_->Frame(static_cast<const Byte*>(data), static_cast<std::size_t>(count),
                            traffic_.Now(), waitingBytes_));
        deliver();
    }

private:
    void take(FaultOutcome outcome) {
        for (const std::string& note : outcome.Notes)
            traffic_.Fault(note);
        for (FaultWrite& write : outcome.Writes) {
            waitingBytes_ += write.Bytes.size();
            waiting_.push_back(std::move(write));
        }
    }
    // Writes what is due, takes a noise burst that is, and sets the timer for what comes next.
    void deliver() {
        const TrafficTime now = traffic_.Now();
        if (const std::optional<FaultTime> noise = faults_->NextNoise(now); noise && *noise <= now)
            take(faults_->Noise(now, waitingBytes_));
        while (!waiting_.empty() && waiting_.front().At <= now) {
            const std::vector<Byte> bytes = std::move(waiting_.front().Bytes);
            waiting_.pop_front();
            waitingBytes_ -= bytes.size();
            port_.WriteBytes(bytes.data(), static_cast<int>(bytes.size()));
        }
        schedule();
    }
    void schedule() {
        std::optional<TrafficTime> next = faults_->NextNoise(traffic_.Now());
        if (!waiting_.empty() && (!next || waiting_.front().At < *next))
            next = waiting_.front().At;
        if (next) {
            due_.start(std::max(0, traffic_.TimeoutUntil(*next)));
        } else {
            due_.stop();
        }
    }
    TAfComPort& port_;
    Traffic& traffic_;
    std::optional<FaultyWay> faults_;
    std::deque<FaultWrite> waiting_;
    std::size_t waitingBytes_ = 0;
    QTimer due_;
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

} // namespace

int RunEmulate(const EmulateOptions& options, Output& out, int endingFd) {
    ModeLoop loop;
    QCoreApplication& application = loop.Application();
    TAfComPort port;
    const std::optional<std::string> opened = OpenNamedPort(port, options.Port);
    if (!opened)
        return 2;
    const std::string& where = *opened;

    Traffic traffic(out);
    ReplyPath replies(port, traffic, options);
    PlayedLine line(port, traffic, replies);
    emulator::EmulatedSwitch module(line);
    module.SetModuleAddress(options.Address);
    module.TemperatureTenths = [t = options.Temperature] { return t; };
    module.HumidityTenths = [h = options.Humidity] { return h; };
    // As the operator would press the keys once connected.
    if (options.Relays & StateRelay1)
        module.Button2Click();
    if (options.Relays & StateRelay2)
        module.Button3Click();

    int status = 0;
    port.OnDataRecived = [&](QObject*, int count) {
        Guarded([&] { module.AfComPort1DataRecived(count); });
    };
    QObject::connect(&port, &TAfComPort::PortLost, [&] {
        Fail(where + " went away");
        status = 1;
        application.quit();
    });
    // SIGUSR1 prints the summary so far; the other signals end the play.
    QSocketNotifier signalled(endingFd, QSocketNotifier::Read);
    QObject::connect(&signalled, &QSocketNotifier::activated, [&] {
        if (LineEnds(endingFd)) {
            application.quit();
        } else {
            traffic.Summary();
        }
    });
    const std::string playing = "playing module " + HexBytesText(&options.Address, 1) + " on " +
                                where + ", temperature " + ReadingText(options.Temperature) +
                                ", humidity " + ReadingText(options.Humidity) + ", relays " +
                                HexBytesText(&module.SwitchState, 1);
    const std::string faults = options.Faults ? "faults " + options.FaultsText + ", seed " +
                                                    std::to_string(options.Seed)
                                              : std::string();
    if (!out.Quiet()) {
        Fail(playing);
        if (!faults.empty())
            Fail(faults);
    }
    out.Header(playing + (faults.empty() ? "" : "  " + faults));
    application.exec();
    port.ClosePort();
    traffic.Finish();
    return status;
}

} // namespace velmor::line
