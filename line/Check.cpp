#include "line/Check.h"

#include "line/LineSupport.h"
#include "line/ModeSupport.h"
#include "platform/serial/ErrorPath.h"
#include "platform/serial/TAfComPort.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QXmlStreamWriter>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velmor::line {

namespace {

constexpr std::size_t RelayStepsFrom = 2; // the index of "relay 1 alone"

const char* SignalName(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}
constexpr std::size_t AsFoundStep = 6;

std::string Hex(const std::vector<Byte>& bytes, std::size_t most) {
    return HexBytesText(bytes.data(), std::min(bytes.size(), most));
}

std::string HexByte(Byte value) {
    return HexBytesText(&value, 1);
}

std::string RangeText(const ReadingRange& range) {
    return ReadingText(range.MinTenths) + " to " + ReadingText(range.MaxTenths);
}

bool Within(int tenths, const ReadingRange& range) {
    return tenths >= range.MinTenths && tenths <= range.MaxTenths;
}

// A text as XML 1.0 can hold it: the control characters it cannot carry at all left out (the
// writer escapes the rest).
QString XmlText(const std::string& text) {
    QString out = QString::fromStdString(text);
    out.removeIf([](QChar c) {
        return (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') ||
               c.unicode() == 0xFFFE || c.unicode() == 0xFFFF;
    });
    return out;
}

// "sent AB CD 01 FF 88  received DC BA ...": one exchange of a step, its reply cut at `most`.
std::string ExchangeText(const std::vector<Byte>& sent, const std::vector<Byte>& received,
                         std::size_t most) {
    return "sent " + Hex(sent, 99) + "  received " +
           (received.empty() ? std::string("nothing") : Hex(received, most));
}

std::string Seconds(std::chrono::milliseconds taken) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(taken.count()) / 1000.0);
    return text;
}

// A report written whole or not at all: its text goes to a new file beside FILE, reaches the
// disk, and only then is renamed over FILE, so that FILE is the last whole report or the new
// one, never a part; a run that does not finish it takes the new file away. A link, a FIFO or
// a device where FILE stands is refused before anything else, and nothing is ever opened
// through FILE's name.
class ReportFile {
public:
    ReportFile() = default;
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    ~ReportFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!temporary_.empty())
            ::unlinkat(folder_, temporary_.c_str(), 0);
        if (folder_ >= 0)
            ::close(folder_);
    }

    bool Begin(const std::string& path, std::string& why) {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : path.substr(0, slash);
        name_ = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name_.empty() || name_ == "." || name_ == "..") {
            why = "give a file, not a folder";
            return false;
        }
        folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0) {
            why = std::generic_category().message(errno);
            return false;
        }
        struct stat status {};
        if (::fstatat(folder_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(status.st_mode)) {
            why = "it is " + KindText(status.st_mode) + ", not a regular file";
            return false;
        }
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
            const std::string temporary = "." + name_ + suffix;
            fd_ = OpenForWriting(folder_, temporary, O_CREAT | O_EXCL, why);
            if (fd_ >= 0) {
                temporary_ = temporary;
                return true;
            }
            // A name already taken is tried again with another; anything else ends it.
            if (::fstatat(folder_, temporary.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                return false;
        }
        return false;
    }

    bool Finish(const std::string& text, std::string& why) {
        bool done = WriteAll(fd_, text) && ::fsync(fd_) == 0;
        int error = errno;
        if (::close(fd_) != 0 && done) {
            done = false;
            error = errno;
        }
        fd_ = -1;
        if (done && ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
            done = false;
            error = errno;
        }
        if (!done) {
            why = std::generic_category().message(error);
            return false;
        }
        temporary_.clear();
        ::fsync(folder_); // the new name, on disk too
        return true;
    }

private:
    int folder_ = -1;
    int fd_ = -1;
    std::string name_;
    std::string temporary_; // while it is not yet renamed over the report
};

// A JUnit document of one suite: `cases` writes its test cases.
std::string JUnitDocument(const std::string& suite, const std::string& label, std::size_t tests,
                          int failures, int errors, int skipped, std::chrono::milliseconds total,
                          const std::function<void(QXmlStreamWriter&)>& cases) {
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    QByteArray document;
    QXmlStreamWriter xml(&document);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(2);
    xml.writeStartDocument();
    const auto counts = [&] {
        xml.writeAttribute(QStringLiteral("tests"), QString::number(tests));
        xml.writeAttribute(QStringLiteral("failures"), QString::number(failures));
        xml.writeAttribute(QStringLiteral("errors"), QString::number(errors));
        xml.writeAttribute(QStringLiteral("skipped"), QString::number(skipped));
        xml.writeAttribute(QStringLiteral("time"), QString::fromStdString(Seconds(total)));
    };
    xml.writeStartElement(QStringLiteral("testsuites"));
    xml.writeAttribute(QStringLiteral("name"), QStringLiteral("velmor-line --check"));
    counts();
    xml.writeStartElement(QStringLiteral("testsuite"));
    xml.writeAttribute(QStringLiteral("name"),
                       XmlText(label.empty() ? suite : label + ": " + suite));
    counts();
    xml.writeAttribute(QStringLiteral("timestamp"), QString::fromLatin1(stamp));
    if (!label.empty()) {
        xml.writeStartElement(QStringLiteral("properties"));
        xml.writeEmptyElement(QStringLiteral("property"));
        xml.writeAttribute(QStringLiteral("name"), QStringLiteral("label"));
        xml.writeAttribute(QStringLiteral("value"), XmlText(label));
        xml.writeEndElement();
    }
    cases(xml);
    xml.writeEndDocument();
    return document.toStdString();
}

void StartCase(QXmlStreamWriter& xml, const std::string& name, std::chrono::milliseconds taken) {
    xml.writeStartElement(QStringLiteral("testcase"));
    xml.writeAttribute(QStringLiteral("classname"), QStringLiteral("velmor.check"));
    xml.writeAttribute(QStringLiteral("name"), XmlText(name));
    xml.writeAttribute(QStringLiteral("time"), QString::fromStdString(Seconds(taken)));
}

} // namespace

// The exchange's line: every byte it reads or writes is also kept with the exchange the check
// is waiting for.
class ModuleCheck::Recorder : public SerialLine {
public:
    Recorder(SerialLine& line, std::optional<Exchange>& waiting) : line_(line), waiting_(waiting) {}
    void ReadBytes(void* destination, int count) override {
        line_.ReadBytes(destination, count);
        if (waiting_ && count > 0) {
            const auto* bytes = static_cast<const Byte*>(destination);
            waiting_->received.insert(waiting_->received.end(), bytes, bytes + count);
        }
    }
    void WriteBytes(const void* data, int count) override {
        line_.WriteBytes(data, count);
        if (waiting_ && count > 0) {
            const auto* bytes = static_cast<const Byte*>(data);
            waiting_->sent.assign(bytes, bytes + count);
        }
    }

private:
    SerialLine& line_;
    std::optional<Exchange>& waiting_;
};

ModuleCheck::ModuleCheck(SerialLine& line, const CheckOptions& options)
    : recorder_(std::make_unique<Recorder>(line, waiting_)), exchange_(*recorder_),
      options_(options), targets_(AsFoundStep + 1, 0) {
    for (const char* name :
         {StepAnswersPoll, StepReadings, StepRelay1Alone, StepRelay2Alone, StepBothRelays,
          StepRelaysOff, StepAsFound})
        steps_.push_back(CheckStep{name, StepVerdict::Skip, {}, {}});
    exchange_.Connect(options.Address);
    exchange_.OnMessage = [this](std::string_view message) {
        acknowledged_ = message == tester::ReplyReceived;
    };
}

ModuleCheck::~ModuleCheck() = default;

bool ModuleCheck::Passed() const {
    for (const CheckStep& step : steps_) {
        if (step.Verdict != StepVerdict::Pass)
            return false;
    }
    return true;
}

void ModuleCheck::Tick(Clock::time_point now) {
    if (done_)
        return;
    if (waiting_)
        judge(now, true);
    if (done_)
        return;
    ++ticks_;
    Exchange next{Await::Status, 0, {}, {}};
    if (current_ >= RelayStepsFrom && !commandAcknowledged_) {
        // As an operator sets the boxes; when they already show the state, the box's own
        // handler puts the command in all the same, as a click on a box does.
        const Byte target = targets_[current_];
        exchange_.SetCheckBox1Checked(target & StateRelay1);
        exchange_.SetCheckBox2Checked(target & StateRelay2);
        if (!exchange_.CommandPending)
            exchange_.CheckBox1Click();
        next = {Await::Ack, exchange_.RelayState, {}, {}};
        acknowledged_ = false;
    }
    if (!stepStarted_) {
        stepStart_ = now;
        stepStarted_ = true;
    }
    next.sentAt = now;
    waiting_ = next;
    try {
        exchange_.Timer1Timer();
    } catch (const std::exception& error) {
        waiting_.reset();
        Abort(std::string("the request cannot be sent: ") + error.what(), now);
    }
}

void ModuleCheck::Received(int count, Clock::time_point now) {
    try {
        exchange_.AfComPort1DataRecived(count);
    } catch (const std::exception& error) {
        Abort(std::string("the reply cannot be read: ") + error.what(), now);
        return;
    }
    if (!waiting_ || done_)
        return;
    const std::size_t whole =
        waiting_->awaited == Await::Status ? StatusFrameLength : AckFrameLength;
    if (waiting_->received.size() >= whole)
        judge(now, false);
}

void ModuleCheck::Abort(const std::string& why, Clock::time_point now) {
    if (done_)
        return;
    closeWaiting();
    finishStep(StepVerdict::Fail, why, now);
    finish();
}

void ModuleCheck::closeWaiting() {
    if (waiting_) {
        trail_ +=
            (trail_.empty() ? "" : "; ") + ExchangeText(waiting_->sent, waiting_->received, 99);
    }
    waiting_.reset();
}

void ModuleCheck::Interrupt(const std::string& why, Clock::time_point now) {
    if (done_)
        return;
    closeWaiting();
    const bool putBack = !interrupted_ && current_ >= RelayStepsFrom && current_ < AsFoundStep;
    interrupted_ = true;
    finishStep(StepVerdict::Interrupted, why + (trail_.empty() ? "" : ": " + trail_), now);
    if (!putBack) {
        finish();
        return;
    }
    commandAcknowledged_ = false;
    retried_ = 0;
    skipTo(AsFoundStep, "not run: the check was interrupted");
}

// What is wrong with a reply of `length` bytes as any reply: its header, its checksum, its
// address; `what` names it in the text.
std::optional<std::string> ModuleCheck::replyFault(const std::vector<Byte>& reply,
                                                   std::size_t length, const char* what) const {
    if (reply[0] != ReplyHeader[0] || reply[1] != ReplyHeader[1])
        return std::string("the ") + what + "'s header is " + Hex(reply, 2) + ", not DC BA";
    if (!ChecksumHolds(reply.data(), length))
        return std::string("the ") + what + "'s checksum fails";
    if (reply[AddressOffset] != options_.Address) {
        return std::string("the ") + what + " comes from address " + HexByte(reply[AddressOffset]) +
               ", not " + HexByte(options_.Address);
    }
    return std::nullopt;
}

std::optional<std::string> ModuleCheck::statusFault(const std::vector<Byte>& reply) const {
    return replyFault(reply, StatusFrameLength, "status");
}

std::optional<std::string> ModuleCheck::ackFault(const std::vector<Byte>& reply, Byte asked) const {
    if (std::optional<std::string> fault = replyFault(reply, AckFrameLength, "acknowledgement"))
        return fault;
    if (reply[AckStateOffset] != asked || !acknowledged_) {
        return "the acknowledgement carries relays " + HexByte(reply[AckStateOffset]) +
               ", not the " + HexByte(asked) + " asked";
    }
    return std::nullopt;
}

void ModuleCheck::judge(Clock::time_point now, bool periodOver) {
    const Exchange done = *waiting_;
    waiting_.reset();
    const std::size_t whole = done.awaited == Await::Status ? StatusFrameLength : AckFrameLength;
    trail_ += (trail_.empty() ? "" : "; ") + ExchangeText(done.sent, done.received, whole);

    std::optional<std::string> fault;
    if (periodOver) {
        fault = done.received.empty()
                    ? std::string("no reply before the next tick")
                    : "only " + std::to_string(done.received.size()) + " of the " +
                          std::to_string(whole) + " bytes of a reply before the next tick";
    } else if (options_.ReplyDeadline && now - done.sentAt > *options_.ReplyDeadline) {
        fault =
            "the reply came " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - done.sentAt).count()) +
            " ms after its request, past the deadline of " +
            std::to_string(options_.ReplyDeadline->count()) + " ms";
    } else if (done.awaited == Await::Status) {
        fault = statusFault(done.received);
    } else {
        fault = ackFault(done.received, done.asked);
    }
    // --retries: the same request goes again at the next tick, its exchange kept in the trail.
    if (fault && retried_ < options_.Retries) {
        ++retried_;
        trail_ += " (" + *fault + "; sent again)";
        return;
    }
    if (!fault)
        retried_ = 0; // each request has its own retries

    if (current_ == 0) {
        if (fault) {
            finishStep(StepVerdict::Fail, *fault + ": " + trail_, now);
            skipTo(steps_.size());
            finish();
            return;
        }
        const std::vector<Byte>& status = done.received;
        found_ = status[StatusStateOffset];
        finishStep(StepVerdict::Pass, "relays " + HexByte(*found_) + " found: " + trail_, now);
        const int humidity = SignedReading(&status[HumidityOffset]);
        const int temperature = SignedReading(&status[TemperatureOffset]);
        const bool plausible =
            Within(humidity, options_.Humidity) && Within(temperature, options_.Temperature);
        stepStart_ = now;
        stepStarted_ = true;
        finishStep(plausible ? StepVerdict::Pass : StepVerdict::Fail,
                   "humidity " + ReadingText(humidity) + " % (" + RangeText(options_.Humidity) +
                       ")  temperature " + ReadingText(temperature) + " °C (" +
                       RangeText(options_.Temperature) + ")",
                   now);
        if (!plausible) {
            skipTo(steps_.size());
            finish();
            return;
        }
        const Byte others = *found_ & static_cast<Byte>(~(StateRelay1 | StateRelay2));
        // Each relay alone, then both, then none: a relay wired to the other's output, or one
        // that only follows it, shows in one of them.
        targets_[RelayStepsFrom] = others | StateRelay1;
        targets_[RelayStepsFrom + 1] = others | StateRelay2;
        targets_[RelayStepsFrom + 2] = others | StateRelay1 | StateRelay2;
        targets_[RelayStepsFrom + 3] = others;
        targets_[AsFoundStep] = *found_;
        current_ = RelayStepsFrom;
        return;
    }

    // A relay step: its command, then the status that must show it.
    if (!fault && done.awaited == Await::Status &&
        done.received[StatusStateOffset] != targets_[current_]) {
        fault = "the status shows relays " + HexByte(done.received[StatusStateOffset]) +
                ", not the " + HexByte(targets_[current_]) + " acknowledged";
    }
    if (fault) {
        commandAcknowledged_ = false;
        const std::size_t failed = current_;
        finishStep(StepVerdict::Fail, *fault + ": " + trail_, now);
        if (failed == AsFoundStep) {
            finish();
            return;
        }
        // The module may be left switched: put it back as it was found.
        skipTo(AsFoundStep);
        return;
    }
    if (done.awaited == Await::Ack) {
        commandAcknowledged_ = true; // the next tick polls for the status that shows it
        return;
    }
    commandAcknowledged_ = false;
    const std::size_t passed = current_;
    finishStep(StepVerdict::Pass,
               "relays " + HexByte(targets_[passed]) + " acknowledged and shown: " + trail_, now);
    if (passed == AsFoundStep) {
        finish();
        return;
    }
    if (current_ == AsFoundStep && targets_[AsFoundStep] == targets_[AsFoundStep - 1]) {
        // Found with both relays off: "relays off" has left it as it was.
        stepStart_ = now;
        stepStarted_ = true;
        finishStep(StepVerdict::Pass,
                   "relays " + HexByte(*found_) + " as found, as the last status shows", now);
        finish();
    }
}

void ModuleCheck::finishStep(StepVerdict verdict, const std::string& detail,
                             Clock::time_point now) {
    CheckStep& step = steps_[current_];
    step.Verdict = verdict;
    step.Taken = stepStarted_
                     ? std::chrono::duration_cast<std::chrono::milliseconds>(now - stepStart_)
                     : std::chrono::milliseconds(0);
    step.Detail = detail;
    stepStarted_ = false;
    trail_.clear();
    retried_ = 0;
    if (OnStep)
        OnStep(step);
    ++current_;
}

void ModuleCheck::skipTo(std::size_t index, const std::string& reason) {
    const std::string why =
        reason.empty() ? "not run: " + steps_[current_ - 1].Name + " failed" : reason;
    for (; current_ < index && current_ < steps_.size(); ++current_) {
        steps_[current_].Verdict = StepVerdict::Skip;
        steps_[current_].Detail = why;
        if (OnStep)
            OnStep(steps_[current_]);
    }
    current_ = index;
}

void ModuleCheck::finish() {
    // What is left after an interruption or a failure without a way back.
    if (current_ < steps_.size())
        skipTo(steps_.size(), interrupted_ ? "not run: the check was interrupted" : "");
    done_ = true;
}

std::string StepLine(const CheckStep& step) {
    std::string line = step.Verdict == StepVerdict::Pass          ? "PASS  "
                       : step.Verdict == StepVerdict::Fail        ? "FAIL  "
                       : step.Verdict == StepVerdict::Interrupted ? "STOP  "
                                                                  : "SKIP  ";
    line += step.Name;
    line.append(step.Name.size() < 18 ? 18 - step.Name.size() : 0, ' ');
    line += "  " + Seconds(step.Taken) + " s  " + step.Detail;
    return line;
}

std::string JUnitReport(const std::string& suite, const std::vector<CheckStep>& steps,
                        std::chrono::milliseconds total, const std::string& label) {
    int failures = 0;
    int errors = 0;
    int skipped = 0;
    for (const CheckStep& step : steps) {
        failures += step.Verdict == StepVerdict::Fail;
        errors += step.Verdict == StepVerdict::Interrupted;
        skipped += step.Verdict == StepVerdict::Skip;
    }
    return JUnitDocument(
        suite, label, steps.size(), failures, errors, skipped, total, [&](QXmlStreamWriter& xml) {
            for (const CheckStep& step : steps) {
                StartCase(xml, step.Name, step.Taken);
                const QString detail = XmlText(step.Detail);
                if (step.Verdict == StepVerdict::Fail || step.Verdict == StepVerdict::Interrupted) {
                    // An interruption is no fault of the module's.
                    xml.writeStartElement(step.Verdict == StepVerdict::Fail
                                              ? QStringLiteral("failure")
                                              : QStringLiteral("error"));
                    xml.writeAttribute(QStringLiteral("message"), detail);
                    xml.writeCharacters(detail);
                    xml.writeEndElement();
                } else if (step.Verdict == StepVerdict::Skip) {
                    xml.writeEmptyElement(QStringLiteral("skipped"));
                    xml.writeAttribute(QStringLiteral("message"), detail);
                } else {
                    xml.writeTextElement(QStringLiteral("system-out"), detail);
                }
                xml.writeEndElement();
            }
        });
}

std::string JUnitNotRun(const std::string& suite, const std::string& why,
                        const std::string& label) {
    return JUnitDocument(suite, label, 1, 0, 1, 0, std::chrono::milliseconds(0),
                         [&](QXmlStreamWriter& xml) {
                             StartCase(xml, StepOpensPort, std::chrono::milliseconds(0));
                             xml.writeStartElement(QStringLiteral("error"));
                             xml.writeAttribute(QStringLiteral("message"), XmlText(why));
                             xml.writeCharacters(XmlText(why));
                             xml.writeEndElement();
                             xml.writeEndElement();
                         });
}

int RunCheck(const CheckOptions& options, Output& out, int endingFd) {
    // Begun first, so that a report that cannot be written stops the check before it starts.
    ReportFile report;
    const auto written = [&](const std::string& xml) {
        std::string why;
        if (report.Finish(xml, why))
            return true;
        Fail("cannot write the report " + options.Report + ": " + why);
        return false;
    };
    if (std::string why; !options.Report.empty() && !report.Begin(options.Report, why)) {
        Fail("cannot write the report " + options.Report + ": " + why);
        return 2;
    }
    ModeLoop loop;
    QCoreApplication& application = loop.Application();
    TAfComPort port;
    std::string notOpened;
    const std::optional<std::string> opened =
        OpenNamedPort(port, options.Port, &notOpened, options.Wait, endingFd);
    if (!opened) {
        // The check could not run: the report says why, as a CI system expects of one.
        if (!options.Report.empty()) {
            written(
                JUnitNotRun("module " + HexBytesText(&options.Address, 1) + " on " + options.Port,
                            notOpened, options.Label));
        }
        return 2;
    }
    const std::string& where = *opened;
    const std::string module = "module " + HexBytesText(&options.Address, 1) + " on " + where;

    CsvTap traffic(port, out);
    ModuleCheck check(traffic, options);
    int judged = 0, passedSoFar = 0;
    check.OnStep = [&](const CheckStep& step) {
        ++judged;
        passedSoFar += step.Verdict == StepVerdict::Pass;
        out.Untimed({StepLine(step)});
    };
    const auto started = ModuleCheck::Clock::now();
    // SIGUSR1 and --stats: the steps judged so far.
    const auto progress = [&] {
        const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
            ModuleCheck::Clock::now() - started);
        out.Untimed({"so far  " + module + ": " + std::to_string(judged) + " of " +
                     std::to_string(check.Steps().size()) + " steps judged, " +
                     std::to_string(passedSoFar) + " passed in " + Seconds(taken) + " s"});
    };
    const auto over = [&] {
        if (check.Done())
            application.quit();
    };
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(options.PeriodMs);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        check.Tick(ModuleCheck::Clock::now());
        over();
    });
    port.OnDataRecived = [&](QObject*, int count) {
        check.Received(count, ModuleCheck::Clock::now());
        over();
    };
    // A port that went away fails the step under way, which says so: the component's own
    // "Read data error" that follows would say it a second time.
    bool lost = false;
    QObject::connect(&port, &TAfComPort::PortLost, [&] {
        lost = true;
        check.Abort("the port went away", ModuleCheck::Clock::now());
        over();
    });
    SetErrorSink([&lost](const QString&, const QString& text) {
        if (!(lost && text.contains(QStringLiteral("Read data error"))))
            Fail(text.toStdString());
    });
    QSocketNotifier ending(endingFd, QSocketNotifier::Read);
    // Ctrl-C, SIGTERM, SIGHUP: the relays are put back as found, at once, and the check ends
    // with 128 and the signal; a second one ends it at once.
    int endedBy = 0;
    QObject::connect(&ending, &QSocketNotifier::activated, [&] {
        const int signal = EndingSignal(endingFd);
        if (signal == 0) {
            progress();
            return;
        }
        const auto now = ModuleCheck::Clock::now();
        if (endedBy == 0)
            endedBy = signal;
        check.Interrupt(std::string("interrupted by ") + SignalName(signal), now);
        if (!check.Done())
            check.Tick(now);
        over();
    });
    QTimer stats;
    if (const std::optional<TrafficTime> every = out.NextStats(TrafficTime{})) {
        stats.setInterval(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*every).count()));
        QObject::connect(&stats, &QTimer::timeout, progress);
        stats.start();
    }
    const std::string checking =
        "checking " + module + ", one request every " + std::to_string(options.PeriodMs) + " ms";
    if (!out.Quiet())
        Fail(checking);
    out.Header(checking);
    out.Ready(checking);
    timer.start(); // the first tick comes one period after the port opened, as in the tester
    application.exec();
    timer.stop();
    port.ClosePort();
    traffic.Finish();

    const auto total =
        std::chrono::duration_cast<std::chrono::milliseconds>(ModuleCheck::Clock::now() - started);
    int passed = 0;
    std::string failedAt;
    for (const CheckStep& step : check.Steps()) {
        passed += step.Verdict == StepVerdict::Pass;
        if ((step.Verdict == StepVerdict::Fail || step.Verdict == StepVerdict::Interrupted) &&
            failedAt.empty()) {
            failedAt =
                (step.Verdict == StepVerdict::Fail ? "failed at " : "interrupted at ") + step.Name;
        }
    }
    const std::string of = std::to_string(passed) + " of " + std::to_string(check.Steps().size()) +
                           " steps passed in " + Seconds(total) + " s, " +
                           std::to_string(check.Ticks()) +
                           (check.Ticks() == 1 ? " request at " : " requests at ") +
                           std::to_string(options.PeriodMs) + " ms";
    const bool pass = check.Passed();
    out.Untimed({std::string(pass      ? "PASS"
                             : endedBy ? "STOP"
                                       : "FAIL") +
                 "  verdict             " + module + ": " + (pass ? of : failedAt + "; " + of)});
    if (!options.Report.empty() &&
        !written(JUnitReport(module, check.Steps(), total, options.Label)))
        return 2;
    if (endedBy)
        return 128 + endedBy;
    return pass ? 0 : 1;
}

} // namespace velmor::line
