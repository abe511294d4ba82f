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
#include <memory>
#include <vector>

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
    // `who` names the module in its fault lines when a bus is played ("module 05: ").
    ReplyPath(TAfComPort& port, Traffic& traffic, const FaultWayRules& rules, std::uint64_t seed,
              std::string who)
        : port_(port), traffic_(traffic), seed_(seed), who_(std::move(who)) {
        due_.setSingleShot(true);
        QObject::connect(&due_, &QTimer::timeout, [this] { Guarded([this] { deliver(); }); });
        SetRules(rules);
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
            traffic_.Fault(who_ + note);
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
    std::string who_;
    FaultWayRules rules_;
    std::optional<FaultyWay> faults_;
    std::deque<FaultWrite> waiting_;
    std::size_t waitingBytes_ = 0;
    QTimer due_;
};

// A switch's serial line: the requests it reads are what the port brought, which every module
// of a bus reads in turn; its replies go out through its own reply path.
class HeardLine : public SerialLine {
public:
    HeardLine(const std::vector<Byte>& heard, ReplyPath& replies)
        : heard_(heard), replies_(replies) {}
    void Rewind() { at_ = 0; }
    void ReadBytes(void* destination, int count) override {
        const std::size_t n = std::min(static_cast<std::size_t>(count), heard_.size() - at_);
        std::copy_n(heard_.data() + at_, n, static_cast<Byte*>(destination));
        at_ += n;
    }
    void WriteBytes(const void* data, int count) override { replies_.Send(data, count); }

private:
    const std::vector<Byte>& heard_;
    std::size_t at_ = 0;
    ReplyPath& replies_;
};

// A bus module's own choices, apart from every other module's, for one seed; a single module
// keeps the seed as it is given, so that its runs are those it always had.
std::uint64_t ModuleSeed(std::uint64_t seed, Byte address, std::size_t copy) {
    std::uint64_t mixed = seed + 0x9E3779B97F4A7C15ull * (address * 32ull + copy + 1);
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
    return mixed ^ (mixed >> 31);
}

// One played module: its switch, its line, its faults and its readings. `who` names it before
// its fault lines on a bus ("module 05: "), and is empty alone.
struct PlayedModule {
    PlayedModule(const PlayedValues& values, std::uint64_t seed, const std::string& who,
                 const FaultWayRules& rules, TAfComPort& port, Traffic& traffic,
                 const std::vector<Byte>& heard, bool bus)
        : Address(values.Address), Seed(seed), Replies(port, traffic, rules, seed, who),
          Line(heard, Replies), Module(Line), Temperature(values.Temperature, seed, 0),
          Humidity(values.Humidity, seed, 1) {
        Module.SetModuleAddress(values.Address);
        Module.AnswersItsAddressOnly = bus;
        // As the operator would press the keys once connected.
        if (values.Relays & StateRelay1)
            Module.Button2Click();
        if (values.Relays & StateRelay2)
            Module.Button3Click();
    }
    Byte Address;
    std::uint64_t Seed;
    ReplyPath Replies;
    HeardLine Line;
    emulator::EmulatedSwitch Module;
    MovingReading Temperature;
    MovingReading Humidity;
};

using ModuleSet = std::vector<std::unique_ptr<PlayedModule>>;

// What a control command did: the change made, or why none was.
struct Steered {
    std::string Change;
    std::string Error;
};

// A control command, "[module ADDR] VERB VALUE", for the modules it names (every one when it
// names none).
class Steering {
public:
    explicit Steering(ModuleSet& modules) : modules_(modules) {}
    Steered operator()(const std::string& line) {
        std::string command = line, error, change;
        std::vector<PlayedModule*> targets;
        std::string named;
        if (command.rfind("module ", 0) == 0) {
            const std::size_t space = command.find(' ', 7);
            const std::string address = command.substr(7, space - 7);
            const std::optional<int> value = HexValue(address, MaxAddress);
            for (const auto& m : modules_) {
                if (value && m->Address == *value)
                    targets.push_back(m.get());
            }
            if (targets.empty())
                return {{}, "no module is played at " + address};
            named = "module " + HexBytesText(&targets.front()->Address, 1) + " ";
            command = space == std::string::npos ? std::string() : command.substr(space + 1);
        } else {
            for (const auto& m : modules_)
                targets.push_back(m.get());
        }
        const std::size_t space = command.find(' ');
        const std::string verb = command.substr(0, space);
        const std::string value =
            space == std::string::npos ? std::string() : command.substr(space + 1);
        if (verb == "temperature" || verb == "humidity") {
            const std::optional<ReadingPlan> plan = ParseReading(value, error);
            if (plan) {
                const int stream = verb == "temperature" ? 0 : 1;
                for (PlayedModule* m : targets) {
                    (stream == 0 ? m->Temperature : m->Humidity) =
                        MovingReading(*plan, m->Seed, stream);
                }
                change = verb + " " + plan->Text();
            } else {
                error = verb + " takes " + error;
            }
        } else if (verb == "relays") {
            const std::optional<Byte> relays = RelaysValue(value);
            if (relays) {
                for (PlayedModule* m : targets) {
                    m->Module.SwitchState = *relays;
                    m->Module.Key1On = *relays & StateRelay1;
                    m->Module.Key2On = *relays & StateRelay2;
                }
                change = "relays " + HexBytesText(&*relays, 1);
            } else {
                error = "relays goes from 0 to 3 (bit 0 relay 1, bit 1 relay 2): " + value;
            }
        } else if (verb == "delay") {
            std::string rule = value;
            if (rule.size() < 3 || rule.compare(rule.size() - 2, 2, "ms") != 0)
                rule += "ms";
            const std::optional<FaultRules> parsed =
                value == "0" || value == "0ms" ? FaultRules{} : ParseFaults("delay=" + rule, error);
            if (parsed) {
                for (PlayedModule* m : targets) {
                    FaultWayRules rules = m->Replies.Rules();
                    rules.Delay = parsed->Replies.Delay;
                    m->Replies.SetRules(rules);
                }
                change =
                    "delay " + (parsed->Replies.Delay ? MillisecondsText(*parsed->Replies.Delay)
                                                      : std::string("0 ms"));
            }
        } else if (verb == "faults") {
            std::optional<FaultRules> parsed;
            if (value == "none") {
                parsed = FaultRules{};
            } else if (value.find("tester:") != std::string::npos) {
                error = "faults are the module's: tester: rules are for the virtual line";
            } else {
                parsed = ParseFaults(value, error);
            }
            if (parsed && !named.empty() && !parsed->ModuleReplies.empty()) {
                error = "faults for one module take no ADDR: rules";
                parsed.reset();
            }
            if (parsed) {
                for (const auto& rules : parsed->ModuleReplies) {
                    const Byte address = rules.first;
                    if (std::none_of(modules_.begin(), modules_.end(),
                                     [&](const auto& m) { return m->Address == address; })) {
                        error = "no module is played at " + HexBytesText(&address, 1);
                        parsed.reset();
                        break;
                    }
                }
            }
            if (parsed) {
                for (PlayedModule* m : targets)
                    m->Replies.SetRules(RepliesOf(*parsed, m->Address));
                change = "faults " + value;
            }
        } else {
            error = "unknown command \"" + verb +
                    "\": temperature T, humidity H, relays HEX, delay MS, faults RULES or "
                    "faults none, after \"module ADDR \" for one module";
        }
        if (change.empty())
            return {{}, error};
        return {named + change, {}};
    }

private:
    ModuleSet& modules_;
};

// "01 temperature 25.0, humidity 50.0, relays 00".
std::string ValuesText(const PlayedModule& m, const PlayedValues& values) {
    return "temperature " + values.Temperature.Text() + ", humidity " + values.Humidity.Text() +
           ", relays " + HexBytesText(&m.Module.SwitchState, 1);
}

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
    const bool bus = options.PlaysABus();
    const std::vector<PlayedValues> values = PlayedModules(options);
    std::vector<Byte> heard; // what the port brought, for every module to read
    ModuleSet modules;
    for (const PlayedValues& v : values) {
        const std::size_t copy = static_cast<std::size_t>(
            std::count_if(modules.begin(), modules.end(),
                          [&](const auto& m) { return m->Address == v.Address; }));
        const FaultRules none;
        const FaultRules& faults = options.Faults ? *options.Faults : none;
        modules.push_back(std::make_unique<PlayedModule>(
            v, bus ? ModuleSeed(options.Seed, v.Address, copy) : options.Seed,
            bus ? "module " + HexBytesText(&v.Address, 1) + ": " : std::string(),
            RepliesOf(faults, v.Address), port, traffic, heard, bus));
    }
    // Readings that move are read at each reply, by the time since the play started.
    const auto started = std::chrono::steady_clock::now();
    const auto since = [started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
    };
    for (const auto& m : modules) {
        PlayedModule& played = *m;
        played.Module.TemperatureTenths = [&played, since] {
            return played.Temperature.TenthsAt(since());
        };
        played.Module.HumidityTenths = [&played, since] {
            return played.Humidity.TenthsAt(since());
        };
    }

    int status = 0;
    port.OnDataRecived = [&](QObject*, int count) {
        Guarded([&] {
            heard.resize(static_cast<std::size_t>(std::max(count, 0)));
            port.ReadBytes(heard.data(), count);
            traffic.Heard(TrafficDirection::TesterToModule, heard.data(), count);
            for (const auto& m : modules) {
                m->Line.Rewind();
                m->Module.AfComPort1DataRecived(count);
            }
        });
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
    Steering steer(modules);
    if (!options.Control.empty()) {
        std::string why;
        control = ControlChannel::Open(
            options.Control,
            [&](const std::string& command) {
                const Steered steered = steer(command);
                if (steered.Change.empty())
                    return "error: " + Printable(steered.Error);
                traffic.Control(steered.Change);
                return "ok: " + steered.Change;
            },
            why);
        if (!control) {
            Fail(why);
            return 2;
        }
    }
    // "playing module 01 on COM 4, temperature 25.0, ..." alone; on a bus, every module named,
    // with the values they share ("playing modules 01, 02 on COM 4 as a bus, temperature
    // 25.0, ...") or each with its own ("...as a bus; 01: temperature 25.0, ...; 02: ...").
    std::string playing;
    if (bus) {
        std::string addresses, each;
        bool alike = true;
        const std::string first = ValuesText(*modules.front(), values.front());
        for (std::size_t i = 0; i < modules.size(); ++i) {
            const std::string address = HexBytesText(&modules[i]->Address, 1);
            const std::string its = ValuesText(*modules[i], values[i]);
            alike = alike && its == first;
            addresses += (i ? ", " : "") + address;
            each += "; " + address + ": " + its;
        }
        playing = (modules.size() == 1 ? "playing module " : "playing modules ") + addresses +
                  " on " + where + " as a bus" + (alike ? ", " + first : each);
    } else {
        playing = "playing module " + HexBytesText(&modules.front()->Address, 1) + " on " + where +
                  ", " + ValuesText(*modules.front(), values.front());
    }
    const bool walks = std::any_of(values.begin(), values.end(), [](const PlayedValues& v) {
        return v.Temperature.Shape == ReadingPlan::Kind::Walk ||
               v.Humidity.Shape == ReadingPlan::Kind::Walk;
    });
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
