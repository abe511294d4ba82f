#include "line/Emulate.h"

#include "line/Control.h"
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
    // The reply last heard never went out: no answer for the tester.
    void Undelivered() { decoder_.Undelivered(TrafficDirection::ModuleToTester); }
    // A change made through the control channel, in the traffic where it took effect.
    void Control(const std::string& change) {
        out_.Lines({TrafficLine(clock_.Now(), TrafficDirection::EitherWay, "control", change)});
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
        : port_(port), traffic_(traffic), seed_(options.Seed) {
        due_.setSingleShot(true);
        QObject::connect(&due_, &QTimer::timeout, [this] { Guarded([this] { deliver(); }); });
        SetRules(options.Faults ? options.Faults->Replies : FaultWayRules{});
    }
    // The module's rules from now on (the control channel changes them); what was held back
    // under the old ones still goes out in its order.
    void SetRules(const FaultWayRules& rules) {
        rules_ = rules;
        faults_.reset();
        if (rules.Any())
            faults_.emplace(rules, seed_, 1);
        schedule();
    }
    const FaultWayRules& Rules() const { return rules_; }
    void Send(const void* data, int count) {
        traffic_.Heard(TrafficDirection::ModuleToTester, data, count);
        if (!faults_ && waiting_.empty()) {
            port_.WriteBytes(data, count);
            return;
        }
        const auto* bytes = static_cast<const Byte*>(data);
        if (faults_) {
            take(faults_->Frame(bytes, static_cast<std::size_t>(count), traffic_.Now(),
                                waitingBytes_));
        } else { // behind what the old rules still hold back
            take({{{traffic_.Now(), std::vector<Byte>(bytes, bytes + count)}}, {}});
        }
        deliver();
    }

private:
    void take(FaultOutcome outcome) {
        for (const std::string& note : outcome.Notes)
            traffic_.Fault(note);
        if (outcome.Dropped)
            traffic_.Undelivered();
        for (FaultWrite& write : outcome.Writes) {
            waitingBytes_ += write.Bytes.size();
            waiting_.push_back(std::move(write));
        }
    }
    // Writes what is due, takes a noise burst that is, and sets the timer for what comes next.
    void deliver() {
        const TrafficTime now = traffic_.Now();
        if (const std::optional<FaultTime> noise = faults_ ? faults_->NextNoise(now) : std::nullopt;
            noise && *noise <= now)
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
        std::optional<TrafficTime> next =
            faults_ ? faults_->NextNoise(traffic_.Now()) : std::nullopt;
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
    std::uint64_t seed_;
    FaultWayRules rules_;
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
    const std::optional<std::string> opened =
        OpenNamedPort(port, options.Port, nullptr, options.Wait, endingFd);
    if (!opened)
        return 2;
    const std::string& where = *opened;

    Traffic traffic(out);
    ReplyPath replies(port, traffic, options);
    PlayedLine line(port, traffic, replies);
    emulator::EmulatedSwitch module(line);
    module.SetModuleAddress(options.Address);
    // Readings that move are read at each reply, by the time since the module started.
    const auto started = std::chrono::steady_clock::now();
    const auto since = [started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
    };
    MovingReading temperature(options.Temperature, options.Seed, 0);
    MovingReading humidity(options.Humidity, options.Seed, 1);
    module.TemperatureTenths = [&] { return temperature.TenthsAt(since()); };
    module.HumidityTenths = [&] { return humidity.TenthsAt(since()); };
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
    // --control: the module steered while it runs, each change said on the channel and in the
    // traffic.
    std::unique_ptr<ControlChannel> control;
    if (!options.Control.empty()) {
        std::string why;
        control = ControlChannel::Open(
            options.Control,
            [&](const std::string& command) {
                const std::size_t space = command.find(' ');
                const std::string verb = command.substr(0, space);
                const std::string value =
                    space == std::string::npos ? std::string() : command.substr(space + 1);
                std::string change, error;
                if (verb == "temperature" || verb == "humidity") {
                    const std::optional<ReadingPlan> plan = ParseReading(value, error);
                    if (plan) {
                        (verb == "temperature" ? temperature : humidity) =
                            MovingReading(*plan, options.Seed, verb == "temperature" ? 0 : 1);
                        change = verb + " " + plan->Text();
                    } else {
                        error = verb + " takes " + error;
                    }
                } else if (verb == "relays") {
                    const std::optional<Byte> relays = RelaysValue(value);
                    if (relays) {
                        module.SwitchState = *relays;
                        module.Key1On = *relays & StateRelay1;
                        module.Key2On = *relays & StateRelay2;
                        change = "relays " + HexBytesText(&*relays, 1);
                    } else {
                        error = "relays goes from 0 to 3 (bit 0 relay 1, bit 1 relay 2): " + value;
                    }
                } else if (verb == "delay") {
                    std::string rule = value;
                    if (rule.size() < 3 || rule.compare(rule.size() - 2, 2, "ms") != 0)
                        rule += "ms";
                    const std::optional<FaultRules> parsed =
                        value == "0" || value == "0ms" ? FaultRules{}
                                                       : ParseFaults("delay=" + rule, error);
                    if (parsed) {
                        FaultWayRules rules = replies.Rules();
                        rules.Delay = parsed->Replies.Delay;
                        replies.SetRules(rules);
                        change = "delay " + (rules.Delay ? MillisecondsText(*rules.Delay)
                                                         : std::string("0 ms"));
                    }
                } else if (verb == "faults") {
                    if (value == "none") {
                        replies.SetRules({});
                        change = "faults none";
                    } else if (value.find("tester:") != std::string::npos) {
                        error = "faults are the module's: tester: rules are for the virtual line";
                    } else if (const std::optional<FaultRules> parsed = ParseFaults(value, error)) {
                        replies.SetRules(parsed->Replies);
                        change = "faults " + value;
                    }
                } else {
                    error = "unknown command \"" + verb +
                            "\": temperature T, humidity H, relays HEX, delay MS, faults "
                            "RULES or faults none";
                }
                if (change.empty())
                    return "error: " + Printable(error);
                traffic.Control(change);
                return "ok: " + change;
            },
            why);
        if (!control) {
            Fail(why);
            return 2;
        }
    }
    const std::string playing = "playing module " + HexBytesText(&options.Address, 1) + " on " +
                                where + ", temperature " + options.Temperature.Text() +
                                ", humidity " + options.Humidity.Text() + ", relays " +
                                HexBytesText(&module.SwitchState, 1);
    const bool walks = options.Temperature.Shape == ReadingPlan::Kind::Walk ||
                       options.Humidity.Shape == ReadingPlan::Kind::Walk;
    const std::string faults =
        options.Faults ? "faults " + options.FaultsText + ", seed " + std::to_string(options.Seed)
        : walks        ? "seed " + std::to_string(options.Seed)
                       : std::string();
    if (!out.Quiet()) {
        Fail(playing);
        if (!faults.empty())
            Fail(faults);
    }
    out.Header(playing + (faults.empty() ? "" : "  " + faults));
    out.Ready(playing);
    application.exec();
    port.ClosePort();
    traffic.Finish();
    return status;
}

} // namespace velmor::line
