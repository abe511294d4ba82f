/*
 * Checks relay modules over serial ports, or scans a bus for them, with one request per timer
 * tick, its reply judged by the next. ModuleCheck takes one module through fixed steps: a poll,
 * its readings, the relay states, then back to the state found. BusScan polls a list of addresses
 * and sorts what each one says. CheckRun opens the ports, drives both from one Qt timer and the
 * ports' data events, and leaves the event loop once nothing is left to wait for. The steps then
 * become verdict lines, an exit status and, when asked for, a JUnit report.
 */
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

// Whatever is neither SIGINT nor SIGTERM is called SIGHUP, so another ending signal would need a
// case of its own here.
const char* SignalName(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}
// The index of the last step, which puts the relays back. This and RelayStepsFrom follow the order
// of the names in ModuleCheck's constructor, and judge() fills the targets by offset from them, so
// a step added or moved there has to be matched in all these places.
constexpr std::size_t AsFoundStep = 6;

// The text stops after `most` bytes and a shorter vector is taken as it is: nine bytes with a
// limit of 2 show the header alone, with a limit of 99 all nine.
std::string Hex(const std::vector<Byte>& bytes, std::size_t most) {
    return HexBytesText(bytes.data(), std::min(bytes.size(), most));
}

std::string HexByte(Byte value) {
    return HexBytesText(&value, 1);
}

std::string RangeText(const ReadingRange& range) {
    return ReadingText(range.MinTenths) + " to " + ReadingText(range.MaxTenths);
}

// Both ends belong to the range: with 200 to 800 tenths, 200 and 800 pass, 199 and 801 do not.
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
    // The limit is for the reply alone, since a noisy line can deliver far more than one frame. An
    // empty reply is spelled out, so that the text never ends after "received".
    return "sent " + Hex(sent, 99) + "  received " +
           (received.empty() ? std::string("nothing") : Hex(received, most));
}

// Three decimals hold every millisecond: 1234 gives "1.234" and 50 gives "0.050".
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
    // A copy would close the same descriptors and remove the same new file a second time.
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    // The new file is removed by its name within folder_, so the folder has to be still open then
    // and is closed last. temporary_ is empty when Begin() made no file or Finish() has renamed
    // it, and nothing is removed.
    ~ReportFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!temporary_.empty())
            ::unlinkat(folder_, temporary_.c_str(), 0);
        if (folder_ >= 0)
            ::close(folder_);
    }

    // Splits the path at its last slash: "out/r.xml" gives folder "out" and name "r.xml", "r.xml"
    // gives ".", and "/r.xml" gives "/". Everything later goes through the folder's open
    // descriptor, so the new file and the rename stay in the same folder even if its path is
    // changed meanwhile. On false, the destructor tidies up whatever was already opened.
    bool Begin(const std::string& path, std::string& why) {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : path.substr(0, slash);
        name_ = slash == std::string::npos ? path : path.substr(slash + 1);
        // A path that ends in a slash leaves an empty name, and "." and ".." are folders by
        // definition.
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
        // A report that does not exist yet makes the look-up fail, which is fine and goes on.
        // Without AT_SYMLINK_NOFOLLOW a link to a regular file would look like the file itself and
        // not be refused.
        if (::fstatat(folder_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(status.st_mode)) {
            why = "it is " + KindText(status.st_mode) + ", not a regular file";
            return false;
        }
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[16];
            // The suffix is a dot and eight hex digits, ten characters with the terminator, so it
            // fits. For "r.xml" the new file is called something like ".r.xml.0012ab34".
            std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
            const std::string temporary = "." + name_ + suffix;
            // O_EXCL makes the creation fail when the name exists, so a file left by another run
            // is never written into.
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

    // Needs a Begin() that gave true, and is called once. On failure temporary_ keeps its name, so
    // the destructor removes the unfinished file and an older report stays as it was.
    bool Finish(const std::string& text, std::string& why) {
        bool done = WriteAll(fd_, text) && ::fsync(fd_) == 0;
        // Kept at once, because the close() below may change errno.
        int error = errno;
        // The close is made even after a failed write, but its own error counts only when nothing
        // failed before it; otherwise the first reason is the one told.
        if (::close(fd_) != 0 && done) {
            done = false;
            error = errno;
        }
        // The descriptor is gone whatever close() gave. Left set, the destructor would close the
        // number again, which may belong to another file by then.
        fd_ = -1;
        if (done && ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
            done = false;
            error = errno;
        }
        if (!done) {
            why = std::generic_category().message(error);
            return false;
        }
        // The name now belongs to no file of ours, so the destructor must not try to remove it.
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

} // namespace

// The exchange's line: every byte it reads or writes is also kept with the exchange the check
// is waiting for.
class ModuleCheck::Recorder : public SerialLine {
public:
    // `waiting` is ModuleCheck's own slot, held by reference: bytes are kept only while an
    // exchange is set there, and pass through unrecorded when it is empty.
    Recorder(SerialLine& line, std::optional<Exchange>& waiting) : line_(line), waiting_(waiting) {}
    void ReadBytes(void* destination, int count) override {
        line_.ReadBytes(destination, count);
        // The copy is made after the read, once the destination is filled. It is appended, since
        // one reply may arrive in several reads.
        if (waiting_ && count > 0) {
            const auto* bytes = static_cast<const Byte*>(destination);
            waiting_->received.insert(waiting_->received.end(), bytes, bytes + count);
        }
    }
    void WriteBytes(const void* data, int count) override {
        line_.WriteBytes(data, count);
        // Only a write that came back without an exception is recorded. It replaces what was
        // there: an exchange holds one request.
        if (waiting_ && count > 0) {
            const auto* bytes = static_cast<const Byte*>(data);
            waiting_->sent.assign(bytes, bytes + count);
        }
    }

private:
    SerialLine& line_;
    std::optional<Exchange>& waiting_;
};

// The exchange talks through the recorder and not through the line itself, which is how the bytes
// reach waiting_. targets_ has one slot for each step, although the first two steps have no relay
// state and leave theirs at 0.
ModuleCheck::ModuleCheck(SerialLine& line, const CheckOptions& options)
    : recorder_(std::make_unique<Recorder>(line, waiting_)), exchange_(*recorder_),
      options_(options), targets_(AsFoundStep + 1, 0) {
    // Every step starts as skipped, so a step that is never reached cannot count as passed.
    for (const char* name : {StepAnswersPoll, StepReadings, StepRelay1Alone, StepRelay2Alone,
                             StepBothRelays, StepRelaysOff, StepAsFound})
        steps_.push_back(CheckStep{name, StepVerdict::Skip, {}, {}});
    exchange_.Connect(options.Address);
    exchange_.OnMessage = [this](std::string_view message) {
        // Each message overwrites the flag, so it tells whether the latest one was the
        // acknowledgement. Tick() clears it before a command goes out.
        acknowledged_ = message == tester::ReplyReceived;
    };
}

// Defined here because Recorder is complete only in this source, and deleting it needs the whole
// type.
ModuleCheck::~ModuleCheck() = default;

// A skipped step counts against the module just as a failed one does: all seven have to pass.
bool ModuleCheck::Passed() const {
    for (const CheckStep& step : steps_) {
        if (step.Verdict != StepVerdict::Pass)
            return false;
    }
    return true;
}

// One tick closes a period and opens the next. A relay step takes two requests, the command and
// then a status poll. Without retries a module found with a relay on takes 1 + 5 x 2 = 11
// requests, and one found with both off takes 1 + 4 x 2 = 9, since its last step needs none.
void ModuleCheck::Tick(Clock::time_point now) {
    if (done_)
        return;
    // An exchange still waiting here had no whole reply within its period; a whole one has already
    // been judged in Received().
    if (waiting_)
        judge(now, true);
    // That judgement may have ended the check, and then no further request may go out.
    if (done_)
        return;
    ++ticks_;
    // A plain status poll, unless the step still has a command to get acknowledged.
    Exchange next{Await::Status, 0, {}, {}};
    if (current_ >= RelayStepsFrom && !commandAcknowledged_) {
        // As an operator sets the boxes; when they already show the state, the box's own
        // handler puts the command in all the same, as a click on a box does.
        const Byte target = targets_[current_];
        exchange_.SetCheckBox1Checked(target & StateRelay1);
        exchange_.SetCheckBox2Checked(target & StateRelay2);
        if (!exchange_.CommandPending)
            exchange_.CheckBox1Click();
        // What the exchange now holds as the relay state is kept as the state asked, and
        // ackFault() compares the reply with it.
        next = {Await::Ack, exchange_.RelayState, {}, {}};
        // An acknowledgement of an earlier command must not vouch for this one.
        acknowledged_ = false;
    }
    // The time of a step runs from its first request, so its retries and its status poll are
    // counted in.
    if (!stepStarted_) {
        stepStart_ = now;
        stepStarted_ = true;
    }
    next.sentAt = now;
    // Set before the send, because the recorder keeps the request's bytes only while an exchange
    // is waiting.
    waiting_ = next;
    try {
        exchange_.Timer1Timer();
    } catch (const std::exception& error) {
        // Nothing was sent, so there is no exchange to keep.
        waiting_.reset();
        Abort(std::string("the request cannot be sent: ") + error.what(), now);
    }
}

void ModuleCheck::Received(int count, Clock::time_point now) {
    try {
        // This reads the bytes through the recorder, which fills waiting_->received, so it has to
        // come before the length is looked at below. It also runs when nothing is waiting, which
        // takes late bytes off the line.
        exchange_.AfComPort1DataRecived(count);
    } catch (const std::exception& error) {
        Abort(std::string("the reply cannot be read: ") + error.what(), now);
        return;
    }
    if (!waiting_ || done_)
        return;
    // The two kinds of reply differ in length, so what is awaited decides when a reply is whole. A
    // reply in pieces, say 4 bytes and then 5 of a 9 byte status, is judged at the second piece.
    const std::size_t whole =
        waiting_->awaited == Await::Status ? StatusFrameLength : AckFrameLength;
    if (waiting_->received.size() >= whole)
        judge(now, false);
}

// For a line that has failed: the step under way fails and the rest is skipped, with no try at
// putting the relays back, since that would need the same line. A check already done is left
// alone.
void ModuleCheck::Abort(const std::string& why, Clock::time_point now) {
    if (done_)
        return;
    closeWaiting();
    finishStep(StepVerdict::Fail, why, now);
    finish();
}

// Moves an unfinished exchange into the trail with whatever has arrived of its reply, and empties
// the slot so that the next tick does not judge it as a missing reply.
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
    // Only in the four relay steps may the module be switched away from what was found. Before
    // them no command has gone out, and in the last step the way back is already being tried, so
    // an interruption there ends the check, as does a second one.
    const bool putBack = !interrupted_ && current_ >= RelayStepsFrom && current_ < AsFoundStep;
    interrupted_ = true;
    finishStep(StepVerdict::Interrupted, why + (trail_.empty() ? "" : ": " + trail_), now);
    if (!putBack) {
        finish();
        return;
    }
    // The way back starts with a command of its own, whatever the interrupted step had reached.
    commandAcknowledged_ = false;
    retried_ = 0;
    skipTo(AsFoundStep, "not run: the check was interrupted");
}

// What is wrong with a reply of `length` bytes as any reply: its header, its checksum, its
// address; `what` names it in the text.
std::optional<std::string> ModuleCheck::replyFault(const std::vector<Byte>& reply,
                                                   std::size_t length, const char* what) const {
    // Needs at least `length` bytes, which judge() sees to. The checksum is tested before the
    // address, so that an address byte damaged on the way is told as damage and not as a reply
    // from another module.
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
    // Two things must agree: the state byte in the frame, and the exchange's own message that it
    // took the reply as an acknowledgement. Either one missing is a fault.
    if (reply[AckStateOffset] != asked || !acknowledged_) {
        return "the acknowledgement carries relays " + HexByte(reply[AckStateOffset]) +
               ", not the " + HexByte(asked) + " asked";
    }
    return std::nullopt;
}

// Settles the waiting exchange, either because its period is over or because its reply is whole.
// It then retries, finishes a step or moves from a command to its status poll, but sends nothing
// itself: the next request goes out at a tick.
void ModuleCheck::judge(Clock::time_point now, bool periodOver) {
    const Exchange done = *waiting_;
    // Emptied first, so that neither the next tick nor an interruption takes up the same exchange
    // again.
    waiting_.reset();
    const std::size_t whole = done.awaited == Await::Status ? StatusFrameLength : AckFrameLength;
    trail_ += (trail_.empty() ? "" : "; ") + ExchangeText(done.sent, done.received, whole);

    std::optional<std::string> fault;
    if (periodOver) {
        // Whatever arrived is too short to check, so only its length is told, as in "only 4 of the
        // 9 bytes". The branches below may rely on a whole reply.
        fault = done.received.empty()
                    ? std::string("no reply before the next tick")
                    : "only " + std::to_string(done.received.size()) + " of the " +
                          std::to_string(whole) + " bytes of a reply before the next tick";
    } else if (options_.ReplyDeadline && now - done.sentAt > *options_.ReplyDeadline) {
        // Tested before the contents, so a late reply fails even when its bytes are right. One
        // that comes exactly at the deadline is in time.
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
        // With two retries a request is sent three times at most. commandAcknowledged_ stays as it
        // is, so Tick() repeats the command if that failed, or just the status poll if the command
        // had been acknowledged.
        ++retried_;
        trail_ += " (" + *fault + "; sent again)";
        return;
    }
    if (!fault)
        retried_ = 0; // each request has its own retries

    // The first reply serves two steps: that there was an answer, and the readings in it.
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
        // The readings need no request of their own, so their step starts and ends at this moment
        // and takes 0 ms.
        stepStart_ = now;
        stepStarted_ = true;
        finishStep(plausible ? StepVerdict::Pass : StepVerdict::Fail,
                   "humidity " + ReadingText(humidity) + " % (" + RangeText(options_.Humidity) +
                       ")  temperature " + ReadingText(temperature) + " °C (" +
                       RangeText(options_.Temperature) + ")",
                   now);
        // With readings out of range no relay is switched at all, and so there is nothing to put
        // back.
        if (!plausible) {
            skipTo(steps_.size());
            finish();
            return;
        }
        // Bits other than the two relays' are carried into each target unchanged, because the
        // status is later compared as a whole byte. Found with relay 1 alone, the five targets are
        // relay 1, relay 2, both, none, and relay 1 again.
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
        // This fault arises after the retries were dealt with, so it is not sent again: an
        // acknowledged command that does not show in the status fails the step at once.
        fault = "the status shows relays " + HexByte(done.received[StatusStateOffset]) +
                ", not the " + HexByte(targets_[current_]) + " acknowledged";
    }
    if (fault) {
        commandAcknowledged_ = false;
        // Kept, because finishStep() moves current_ on to the next step.
        const std::size_t failed = current_;
        finishStep(StepVerdict::Fail, *fault + ": " + trail_, now);
        if (failed == AsFoundStep) {
            // The last step was itself the way back, so there is nothing more to try.
            finish();
            return;
        }
        // The module may be left switched: put it back as it was found.
        skipTo(AsFoundStep);
        return;
    }
    if (done.awaited == Await::Ack) {
        // The step stays open and so does its trail, which will show both exchanges in one line.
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
    // Reached only when "relays off" has just passed; after a failure the command is sent even if
    // the target is the same, since the module's state is then not known.
    if (current_ == AsFoundStep && targets_[AsFoundStep] == targets_[AsFoundStep - 1]) {
        // Found with both relays off: "relays off" has left it as it was.
        stepStart_ = now;
        stepStarted_ = true;
        finishStep(StepVerdict::Pass,
                   "relays " + HexByte(*found_) + " as found, as the last status shows", now);
        finish();
    }
}

// Closes the current step and makes the next one current, with no start time, trail or retries
// carried over. The detail has to be built before the call, as the trail is emptied here. A step
// no request was made for, such as one aborted before its first tick, takes 0 ms.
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

// Marks the steps from current_ up to `index` as skipped and makes `index` current. Without a
// reason it names the step just before current_, so it may be called that way only after
// finishStep(). For example, a failure at step 2 leaves current_ at 3, and skipTo(6) skips 3, 4
// and 5.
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
    // Set last, after OnStep has heard of every skipped step: the callers take a done check as
    // having all its verdicts.
    done_ = true;
}

std::string StepLine(const CheckStep& step) {
    std::string line = step.Verdict == StepVerdict::Pass          ? "PASS  "
                       : step.Verdict == StepVerdict::Fail        ? "FAIL  "
                       : step.Verdict == StepVerdict::Interrupted ? "STOP  "
                       : step.Verdict == StepVerdict::Error       ? "ERROR "
                                                                  : "SKIP  ";
    line += step.Name;
    // Names are padded to 18 characters so that the times line up. A longer name is left whole,
    // and the test keeps the unsigned subtraction from wrapping.
    line.append(step.Name.size() < 18 ? 18 - step.Name.size() : 0, ' ');
    line += "  " + Seconds(step.Taken) + " s  " + step.Detail;
    return line;
}

BusScan::BusScan(SerialLine& line, const CheckOptions& options) : line_(line), options_(options) {}

// An answer is judged a whole period after its poll and not when nine bytes are in, so that the
// bytes of a second module still show. The end is therefore seen one tick after the last poll:
// three addresses without retries take three polls and a fourth tick.
void BusScan::Tick(Clock::time_point now) {
    if (done_)
        return;
    if (waiting_)
        judge();
    // An empty list is done at the first tick, with nothing sent.
    if (next_ >= options_.Addresses.Addresses.size()) {
        done_ = true;
        return;
    }
    ++ticks_;
    ScanAnswer asked;
    asked.Address = options_.Addresses.Addresses[next_];
    const RequestFrameBytes poll = PollRequest(asked.Address);
    asked.Sent.assign(poll.begin(), poll.end());
    // In place before the write, so that a reply finds the poll it belongs to.
    waiting_ = asked;
    sentAt_ = now;
    line_.WriteBytes(poll.data(), static_cast<int>(poll.size()));
}

void BusScan::Received(int count, Clock::time_point now) {
    if (count <= 0)
        return;
    std::vector<Byte> bytes(static_cast<std::size_t>(count));
    // Read even when no poll is waiting, or the stray bytes would stay on the line and be taken
    // for the start of the next answer.
    line_.ReadBytes(bytes.data(), count);
    if (!waiting_ || done_)
        return; // nothing was asked: stray bytes
    const bool wasShort = waiting_->Received.size() < StatusFrameLength;
    waiting_->Received.insert(waiting_->Received.end(), bytes.begin(), bytes.end());
    // The time is that of the byte which completes a status and is set once; bytes after it do not
    // move it.
    if (wasShort && waiting_->Received.size() >= StatusFrameLength) {
        waiting_->ReplyTime = std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt_);
    }
}

// The poll under way is dropped unjudged, so an address cut off by a signal or a lost port is not
// reported as silent.
void BusScan::End(const std::string& why) {
    if (done_)
        return;
    waiting_.reset();
    endedBy_ = why;
    done_ = true;
}

void BusScan::judge() {
    // Takes the poll out of its slot, which leaves Tick() free to send the next one.
    ScanAnswer answer = std::move(*waiting_);
    waiting_.reset();
    const std::vector<Byte>& got = answer.Received;
    using Kind = ScanAnswer::Kind;
    const auto said = [&](Kind kind, std::string detail) {
        answer.Said = kind;
        answer.Detail = std::move(detail);
    };
    // The order decides what a reply with several faults is called. A wrong header comes before
    // the length, so surplus bytes count as a collision only after a proper header. The length
    // comes before the checksum, so two replies run together are not told as damage.
    if (got.empty()) {
        said(Kind::NoReply, "no reply before the next poll");
    } else if (got.size() < StatusFrameLength) {
        said(Kind::Damaged, "only " + std::to_string(got.size()) + " of the " +
                                std::to_string(StatusFrameLength) + " bytes of a status");
    } else if (got[0] != ReplyHeader[0] || got[1] != ReplyHeader[1]) {
        said(Kind::Damaged, "the header is " + Hex(got, 2) + ", not DC BA");
    } else if (got.size() > StatusFrameLength) {
        // One module sends 9 bytes; more in one period is two answering at once.
        said(Kind::Collision, std::to_string(got.size()) + " bytes where one status of " +
                                  std::to_string(StatusFrameLength) + " was due");
    } else if (!ChecksumHolds(got.data(), StatusFrameLength)) {
        said(Kind::Damaged, "the status's checksum fails");
    } else if (got[AddressOffset] != answer.Address) {
        said(Kind::OtherAddress, "the status comes from address " + HexByte(got[AddressOffset]) +
                                     ", not " + HexByte(answer.Address));
    } else if (options_.ReplyDeadline && answer.ReplyTime &&
               *answer.ReplyTime > *options_.ReplyDeadline) {
        said(Kind::Late, "the reply came " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                *answer.ReplyTime)
                                                .count()) +
                             " ms after its poll, past the deadline of " +
                             std::to_string(options_.ReplyDeadline->count()) + " ms");
    } else {
        // Only here are the readings and the relays filled in; for the other kinds they say
        // nothing.
        answer.Said = Kind::Answered;
        answer.HumidityTenths = SignedReading(&got[HumidityOffset]);
        answer.TemperatureTenths = SignedReading(&got[TemperatureOffset]);
        answer.Relays = got[StatusStateOffset];
    }
    // --retries: an address that gave no answer is polled again at once.
    if (answer.Said != Kind::Answered && retried_ < options_.Retries) {
        // next_ stays, so the tick that judged the answer polls the same address again. Three
        // silent addresses with one retry take six polls, and only the last try of each is kept
        // and reported.
        ++retried_;
        return;
    }
    retried_ = 0;
    ++next_;
    answers_.push_back(answer);
    if (OnAnswer)
        OnAnswer(answers_.back());
}

const char* ScanKindText(ScanAnswer::Kind kind) {
    switch (kind) {
    case ScanAnswer::Kind::Answered:
        return "answered";
    case ScanAnswer::Kind::NoReply:
        return "no reply";
    case ScanAnswer::Kind::Late:
        return "late";
    case ScanAnswer::Kind::Damaged:
        return "damaged";
    case ScanAnswer::Kind::OtherAddress:
        return "other address";
    case ScanAnswer::Kind::Collision:
        return "collision";
    }
    // For a value outside the enumeration; the switch has no default.
    return "";
}

std::string ScanLine(const ScanAnswer& answer) {
    std::string line = "scan  addr " + HexByte(answer.Address) + "  ";
    const std::string kind = ScanKindText(answer.Said);
    // Padded to 13 characters, the length of "other address", the longest kind.
    line += kind + std::string(kind.size() < 13 ? 13 - kind.size() : 0, ' ') + "  ";
    if (answer.Said == ScanAnswer::Kind::Answered) {
        char time[32];
        // ReplyTime is set for every answered address, as that kind needs a whole status. It is
        // kept in microseconds and shown in milliseconds: 12345 gives "12.3".
        std::snprintf(time, sizeof time, "%.1f",
                      static_cast<double>(answer.ReplyTime->count()) / 1000.0);
        return line + "humidity " + ReadingText(answer.HumidityTenths) + " %  temperature " +
               ReadingText(answer.TemperatureTenths) + " °C  relays " + HexByte(answer.Relays) +
               "  in " + time + " ms";
    }
    return line + answer.Detail + ": " + ExchangeText(answer.Sent, answer.Received, 99);
}

std::string JUnitReport(const std::vector<ReportSuite>& suites,
                        std::optional<std::chrono::milliseconds> total) {
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    // The stamp is local time without a zone, taken once, so all suites of a report carry the same
    // one.
    tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    struct Counts {
        std::size_t tests = 0;
        int failures = 0, errors = 0, skipped = 0;
        std::chrono::milliseconds total{0};
    };
    const auto counted = [](const ReportSuite& suite) {
        Counts counts;
        counts.tests = suite.Steps.size();
        for (const CheckStep& step : suite.Steps) {
            // A verdict test is worth 0 or 1, so each step adds to at most one of the three
            // counts; a passed step is in `tests` alone.
            counts.failures += step.Verdict == StepVerdict::Fail;
            counts.errors +=
                step.Verdict == StepVerdict::Interrupted || step.Verdict == StepVerdict::Error;
            counts.skipped += step.Verdict == StepVerdict::Skip;
        }
        counts.total = suite.Total;
        return counts;
    };
    Counts all;
    for (const ReportSuite& suite : suites) {
        const Counts counts = counted(suite);
        all.tests += counts.tests;
        all.failures += counts.failures;
        all.errors += counts.errors;
        all.skipped += counts.skipped;
        // Modules side by side run at the same time, so their times are not added up: 8 s and 9 s
        // give 9 s. A total given by the caller takes its place.
        all.total = std::max(all.total, counts.total);
    }
    if (total)
        all.total = *total;
    QByteArray document;
    QXmlStreamWriter xml(&document);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(2);
    xml.writeStartDocument();
    // The writer takes attributes only right after an element's start, so this has to be called
    // before anything is written inside the element.
    const auto write = [&](const Counts& counts) {
        xml.writeAttribute(QStringLiteral("tests"), QString::number(counts.tests));
        xml.writeAttribute(QStringLiteral("failures"), QString::number(counts.failures));
        xml.writeAttribute(QStringLiteral("errors"), QString::number(counts.errors));
        xml.writeAttribute(QStringLiteral("skipped"), QString::number(counts.skipped));
        xml.writeAttribute(QStringLiteral("time"), QString::fromStdString(Seconds(counts.total)));
    };
    xml.writeStartElement(QStringLiteral("testsuites"));
    xml.writeAttribute(QStringLiteral("name"), QStringLiteral("velmor-line --check"));
    write(all);
    for (const ReportSuite& suite : suites) {
        xml.writeStartElement(QStringLiteral("testsuite"));
        xml.writeAttribute(
            QStringLiteral("name"),
            XmlText(suite.Label.empty() ? suite.Name : suite.Label + ": " + suite.Name));
        write(counted(suite));
        xml.writeAttribute(QStringLiteral("timestamp"), QString::fromLatin1(stamp));
        if (!suite.Label.empty()) {
            xml.writeStartElement(QStringLiteral("properties"));
            // An empty element closes itself, and attributes written next still belong to it. The
            // end below therefore closes "properties".
            xml.writeEmptyElement(QStringLiteral("property"));
            xml.writeAttribute(QStringLiteral("name"), QStringLiteral("label"));
            xml.writeAttribute(QStringLiteral("value"), XmlText(suite.Label));
            xml.writeEndElement();
        }
        for (const CheckStep& step : suite.Steps) {
            xml.writeStartElement(QStringLiteral("testcase"));
            xml.writeAttribute(QStringLiteral("classname"), QStringLiteral("velmor.check"));
            xml.writeAttribute(QStringLiteral("name"), XmlText(step.Name));
            xml.writeAttribute(QStringLiteral("time"), QString::fromStdString(Seconds(step.Taken)));
            const QString detail = XmlText(step.Detail);
            if (step.Verdict == StepVerdict::Fail || step.Verdict == StepVerdict::Interrupted ||
                step.Verdict == StepVerdict::Error) {
                // An interruption, or a port that cannot be had, is no fault of the module's.
                xml.writeStartElement(step.Verdict == StepVerdict::Fail ? QStringLiteral("failure")
                                                                        : QStringLiteral("error"));
                // The detail is written as the attribute and again as the text, so a reader that
                // shows only one of them still has it.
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
        xml.writeEndElement();
    }
    // Also closes "testsuites", which has no end of its own above.
    xml.writeEndDocument();
    return document.toStdString();
}

// A suite of a single step in error, so it counts as one test and one error with a time of 0.
ReportSuite NotRunSuite(const std::string& name, const std::string& why, const std::string& label) {
    return {name, {CheckStep{StepOpensPort, StepVerdict::Error, {}, why}}, {}, label};
}

namespace {

using Clock = ModuleCheck::Clock;

std::chrono::milliseconds Since(Clock::time_point start, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
}

// "a, b and c".
std::string Listed(const std::vector<std::string>& items) {
    std::string text;
    // Two items are joined by "and" alone, a single one stands as it is, and no items give an
    // empty text.
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

// A port the run checks on, as given and as opened.
struct CheckedPort {
    // Port and Traffic are both null when the port could not be opened. Traffic works on *Port and
    // is declared after it, so it is destroyed first.
    std::string Given;
    std::string Where;     // how the lines name it, once open
    std::string NotOpened; // why it could not be opened
    std::unique_ptr<TAfComPort> Port;
    std::unique_ptr<CsvTap> Traffic;
    bool Lost = false;
};

// A module the run checks, on its port.
struct CheckedModule {
    CheckedPort* On = nullptr;
    Byte Address = 0;
    std::string Prefix; // before each of its lines, when the run checks several
    std::string Name;   // "module 01 on COM 3 (/dev/pts/4)"
    std::unique_ptr<ModuleCheck> Check;
    Clock::time_point Started{};
    std::chrono::milliseconds Total{0};
    int Judged = 0;
    int PassedSoFar = 0;
    std::string Outcome; // "passed", "failed", "interrupted", "not opened", once said
};

// The verdict line of a module, or of the run: "PASS  verdict             WHO: TEXT".
std::string VerdictLine(const char* verdict, const std::string& who, const std::string& text) {
    // The gap brings the text to the column where the step lines have their times.
    return std::string(verdict) + "  verdict             " + who + ": " + text;
}

// The check of one module, several side by side, or a bus: the ports, the modules, one timer
// for all of them, and their lines.
class CheckRun {
public:
    CheckRun(const CheckOptions& options, Output& out, int endingFd)
        : options_(options), out_(out), endingFd_(endingFd) {}

    int Run(ReportFile& report);

private:
    bool bus() const { return options_.Addresses.IsList; }
    // Run() calls openPorts() first, then start() for each module whose turn it is; after that
    // tick(), received(), lost() and interrupt() come from the event loop in any order, and each
    // calls ended() for the modules it touched.
    void openPorts();
    CheckedModule& addModule(CheckedPort& port, Byte address);
    void start(CheckedModule& module, Clock::time_point now);
    void print(const std::string& prefix, const std::string& line) {
        out_.Untimed({prefix + line});
    }
    // The modules that take the line's ticks now: every one side by side, one at a time on a
    // bus.
    std::vector<CheckedModule*> active();
    void tick(Clock::time_point now);
    void scanned(Clock::time_point now);
    void received(CheckedPort& port, int count, Clock::time_point now);
    void lost(CheckedPort& port, Clock::time_point now);
    void interrupt(int signal, Clock::time_point now);
    void progress();
    bool over() const;
    // A module's check is over: its time, and its verdict line at once.
    void ended(CheckedModule& module, Clock::time_point now);
    std::string moduleVerdict(CheckedModule& module);
    int verdicts(std::vector<ReportSuite>& suites);

    const CheckOptions& options_;
    Output& out_;
    int endingFd_;
    // Modules and checks hold plain pointers and references into these, hence the unique_ptr,
    // which keeps each port in place as the vector grows. The ports are declared before the
    // modules and the scan, and so outlive them.
    std::vector<std::unique_ptr<CheckedPort>> ports_;
    std::vector<std::unique_ptr<CheckedModule>> modules_;
    std::unique_ptr<BusScan> scan_;
    std::size_t current_ = 0; // on a bus, the module under check
    Clock::time_point started_{};
    Clock::time_point scanEnded_{};
    // The first signal that asked for an end, or 0.
    int endedBy_ = 0;
    QCoreApplication* application_ = nullptr;
};

void CheckRun::openPorts() {
    // A single port is given in Port, several in Ports; from here on both are handled as a list.
    const std::vector<std::string> given =
        options_.Ports.empty() ? std::vector<std::string>{options_.Port} : options_.Ports;
    for (const std::string& name : given) {
        auto port = std::make_unique<CheckedPort>();
        port->Given = name;
        port->Port = std::make_unique<TAfComPort>();
        const std::optional<std::string> opened =
            OpenNamedPort(*port->Port, name, &port->NotOpened, options_.Wait, endingFd_);
        if (opened) {
            port->Where = *opened;
            port->Traffic = std::make_unique<CsvTap>(*port->Port, out_);
        } else {
            // From here on a null Port means not opened, and NotOpened tells why.
            port->Port.reset();
        }
        ports_.push_back(std::move(port));
    }
}

CheckedModule& CheckRun::addModule(CheckedPort& port, Byte address) {
    auto module = std::make_unique<CheckedModule>();
    module->On = &port;
    module->Address = address;
    module->Name = "module " + HexByte(address) + " on " + (port.Port ? port.Where : port.Given);
    if (bus()) {
        module->Prefix = "addr " + HexByte(address) + "  ";
    } else if (ports_.size() > 1) {
        // The port names are padded to the widest, so all ports must be in ports_ already. With
        // "COM 3" and "COM 12" the first is followed by three spaces and the second by two.
        std::size_t widest = 0;
        for (const auto& p : ports_)
            widest = std::max(widest, p->Given.size());
        module->Prefix = port.Given + std::string(widest - port.Given.size() + 2, ' ');
    }
    modules_.push_back(std::move(module));
    return *modules_.back();
}

void CheckRun::start(CheckedModule& module, Clock::time_point now) {
    // Each module at its own address; everything else as the options say.
    CheckOptions own = options_;
    own.Address = module.Address;
    module.Check = std::make_unique<ModuleCheck>(*module.On->Traffic, own);
    module.Started = now;
    // The module is held by a unique_ptr in modules_, so the pointer kept by the callback stays
    // good when more modules are added.
    CheckedModule* m = &module;
    module.Check->OnStep = [this, m](const CheckStep& step) {
        ++m->Judged;
        m->PassedSoFar += step.Verdict == StepVerdict::Pass;
        print(m->Prefix, StepLine(step));
    };
}

// Gives a list of its own, so that a caller may end modules while going through it. It is empty
// while the scan runs, and on a bus it has the current module at most, since two modules must not
// be asked at once on the same wires.
std::vector<CheckedModule*> CheckRun::active() {
    std::vector<CheckedModule*> modules;
    if (scan_ && !scan_->Done())
        return modules;
    for (std::size_t i = bus() ? current_ : 0; i < modules_.size(); ++i) {
        CheckedModule& module = *modules_[i];
        if (module.Check && !module.Check->Done())
            modules.push_back(&module);
        if (bus())
            break;
    }
    return modules;
}

void CheckRun::tick(Clock::time_point now) {
    if (scan_ && !scan_->Done()) {
        scan_->Tick(now);
        if (!scan_->Done())
            return;
        // The scan's last tick sent nothing, so the first module found may use that same tick for
        // its first poll.
        scanned(now);
    }
    for (CheckedModule* module : active()) {
        module->Check->Tick(now);
        ended(*module, now);
    }
    // On a bus, the next module found takes the tick its predecessor ended on.
    while (bus() && current_ < modules_.size() && modules_[current_]->Check &&
           modules_[current_]->Check->Done()) {
        if (++current_ == modules_.size())
            break;
        CheckedModule& next = *modules_[current_];
        if (next.Check)
            continue; // ended already (a signal, a port gone)
        start(next, now);
        next.Check->Tick(now);
        ended(next, now);
    }
}

// The scan is over: its sum, then a module to check for each address that answered.
void CheckRun::scanned(Clock::time_point now) {
    std::vector<std::string> answered, bad, silent;
    for (const ScanAnswer& answer : scan_->Answers()) {
        const std::string address = HexByte(answer.Address);
        if (answer.Said == ScanAnswer::Kind::Answered) {
            answered.push_back(address);
        } else if (answer.Said == ScanAnswer::Kind::NoReply) {
            silent.push_back(address);
        } else {
            bad.push_back(address);
        }
    }
    std::string sum =
        "scan  " + std::to_string(scan_->Answers().size()) + " of " +
        std::to_string(options_.Addresses.Addresses.size()) + " addresses polled in " +
        Seconds(Since(started_, now)) + " s, " + std::to_string(scan_->Ticks()) + " polls at " +
        std::to_string(options_.PeriodMs) + " ms: " + std::to_string(answered.size()) + " answered";
    // Gives " (01 02)" for two addresses and nothing for none. The silent ones are only counted
    // below, not named.
    const auto named = [](const std::vector<std::string>& addresses) {
        std::string text;
        for (const std::string& a : addresses)
            text += (text.empty() ? " (" : " ") + a;
        return addresses.empty() ? text : text + ")";
    };
    sum += named(answered);
    if (!bad.empty())
        sum += ", " + std::to_string(bad.size()) + " with a bad reply" + named(bad);
    // Three addresses at 200 ms with one of each sort end about 0.8 s after the start, and the
    // line has "3 of 3 addresses", "3 polls", "1 answered (01)", "1 with a bad reply (02)" and "1
    // no reply".
    sum += ", " + std::to_string(silent.size()) + " no reply";
    if (!scan_->EndedBy().empty())
        sum += "; " + scan_->EndedBy();
    print("", sum);
    scanEnded_ = now;
    // No module is added when the scan was all that was asked for, or when it was cut short, so
    // over() is then true at once.
    if (options_.Scan || !scan_->EndedBy().empty())
        return;
    for (const ScanAnswer& answer : scan_->Answers()) {
        if (answer.Said == ScanAnswer::Kind::Answered)
            addModule(*ports_.front(), answer.Address);
    }
    current_ = 0;
    if (!modules_.empty())
        start(*modules_.front(), now);
}

void CheckRun::received(CheckedPort& port, int count, Clock::time_point now) {
    if (scan_ && !scan_->Done()) {
        scan_->Received(count, now);
        return;
    }
    bool taken = false;
    for (CheckedModule* module : active()) {
        // Side by side, each port has its own module, and bytes of one port must not reach
        // another's.
        if (module->On != &port)
            continue;
        taken = true;
        module->Check->Received(count, now);
        ended(*module, now);
    }
    if (!taken && count > 0) {
        // No module is waiting on this port (between two on a bus): the bytes are stray.
        std::vector<Byte> stray(static_cast<std::size_t>(count));
        // Read only to take them off the line; the next module would otherwise get them as part of
        // its first reply.
        port.Traffic->ReadBytes(stray.data(), count);
    }
}

void CheckRun::lost(CheckedPort& port, Clock::time_point now) {
    port.Lost = true;
    if (scan_ && !scan_->Done()) {
        scan_->End("the port went away");
        scanned(now);
        return;
    }
    for (auto& module : modules_) {
        // Other ports go on: a lost one ends only its own modules that are not done.
        if (module->On != &port || (module->Check && module->Check->Done()))
            continue;
        // On a bus a module not reached yet is given a check merely to abort it, so that it too
        // has its steps, its verdict line and its suite.
        if (!module->Check)
            start(*module, now);
        module->Check->Abort("the port went away", now);
        ended(*module, now);
    }
}

void CheckRun::interrupt(int signal, Clock::time_point now) {
    // The exit status is built from the first signal, even if a different one follows: SIGINT,
    // which is 2, gives 130.
    if (endedBy_ == 0)
        endedBy_ = signal;
    const std::string why = std::string("interrupted by ") + SignalName(signal);
    if (scan_ && !scan_->Done()) {
        scan_->End(why);
        scanned(now);
        return;
    }
    for (auto& module : modules_) {
        // A port never opened has no check to interrupt; its module is told as not opened in
        // verdicts().
        if (!module->On->Traffic || (module->Check && module->Check->Done()))
            continue;
        if (!module->Check)
            start(*module, now); // on a bus, a module not reached: it is told so
        module->Check->Interrupt(why, now);
        // The relays go back at once, not a period later.
        if (!module->Check->Done())
            module->Check->Tick(now);
        ended(*module, now);
    }
}

void CheckRun::progress() {
    const std::string taken = Seconds(Since(started_, Clock::now()));
    if (scan_ && !scan_->Done()) {
        print("", "so far  scan: " + std::to_string(scan_->Answers().size()) + " of " +
                      std::to_string(options_.Addresses.Addresses.size()) +
                      " addresses polled in " + taken + " s");
        return;
    }
    for (const auto& module : modules_) {
        if (!module->Check)
            continue;
        print(module->Prefix, "so far  " + module->Name + ": " + std::to_string(module->Judged) +
                                  " of " + std::to_string(module->Check->Steps().size()) +
                                  " steps judged, " + std::to_string(module->PassedSoFar) +
                                  " passed in " + taken + " s");
    }
}

// The event loop may be left once the scan is done and every module on an opened port has a
// finished check. Modules without a port are not waited for, as nothing would ever end them.
bool CheckRun::over() const {
    if (scan_ && !scan_->Done())
        return false;
    for (const auto& module : modules_) {
        if (module->On->Traffic && !(module->Check && module->Check->Done()))
            return false;
    }
    return true;
}

void CheckRun::ended(CheckedModule& module, Clock::time_point now) {
    // Called after every tick and every piece of data, so it does nothing for a check still
    // running. A set Outcome marks a verdict already printed, which keeps it to one line per
    // module.
    if (!module.Check || !module.Check->Done() || !module.Outcome.empty())
        return;
    module.Total = Since(module.Started, now);
    module.Outcome = moduleVerdict(module);
}

// The module's verdict line; gives how it went.
std::string CheckRun::moduleVerdict(CheckedModule& module) {
    if (!module.Check) {
        print(module.Prefix,
              VerdictLine("FAIL", module.Name, "not checked: " + module.On->NotOpened));
        return "not opened";
    }
    const ModuleCheck& check = *module.Check;
    int passed = 0;
    std::string failedAt;
    for (const CheckStep& step : check.Steps()) {
        passed += step.Verdict == StepVerdict::Pass;
        // The first bad step names the outcome. After a failure the way back may be interrupted or
        // fail as well, and the module still counts as failed at the earlier step.
        if ((step.Verdict == StepVerdict::Fail || step.Verdict == StepVerdict::Interrupted) &&
            failedAt.empty()) {
            failedAt =
                (step.Verdict == StepVerdict::Fail ? "failed at " : "interrupted at ") + step.Name;
        }
    }
    const std::string of = std::to_string(passed) + " of " + std::to_string(check.Steps().size()) +
                           " steps passed in " + Seconds(module.Total) + " s, " +
                           std::to_string(check.Ticks()) +
                           (check.Ticks() == 1 ? " request at " : " requests at ") +
                           std::to_string(options_.PeriodMs) + " ms";
    const bool pass = check.Passed();
    const bool stopped = !pass && failedAt.rfind("interrupted", 0) == 0;
    print(module.Prefix, VerdictLine(pass      ? "PASS"
                                     : stopped ? "STOP"
                                               : "FAIL",
                                     module.Name, pass ? of : failedAt + "; " + of));
    return pass ? "passed" : stopped ? "interrupted" : "failed";
}

// Every module's verdict line, the run's when there are several, the report's suites; gives
// the exit status.
int CheckRun::verdicts(std::vector<ReportSuite>& suites) {
    // The label is for a run with one module; with several, each suite goes by its module's name
    // alone.
    const std::string label = bus() || ports_.size() > 1 ? std::string() : options_.Label;
    std::vector<std::string> passed, failed, stopped, notOpened;
    for (const auto& module : modules_) {
        // Left for this moment are the modules that never had a check, because their port was not
        // opened.
        if (module->Outcome.empty())
            module->Outcome = moduleVerdict(*module);
        const std::string& said = module->Outcome;
        const std::string who = bus() ? HexByte(module->Address) : module->On->Given;
        (said == "passed"        ? passed
         : said == "failed"      ? failed
         : said == "interrupted" ? stopped
                                 : notOpened)
            .push_back(who);
        if (module->Check) {
            suites.push_back({module->Name, module->Check->Steps(), module->Total, label});
        } else {
            suites.push_back(NotRunSuite(module->Name, module->On->NotOpened, label));
        }
    }
    const std::string total = Seconds(Since(started_, Clock::now()));
    if (!bus()) {
        // A single module has its verdict line already, so the run adds none. The status is 128
        // and the signal if there was one, even when all steps passed, otherwise 0 or 1.
        if (ports_.size() == 1)
            return endedBy_ ? 128 + endedBy_ : passed.size() == 1 ? 0 : 1;
        std::vector<std::string> parts;
        const auto part = [&](const std::vector<std::string>& who, const char* what) {
            if (!who.empty())
                parts.push_back(std::to_string(who.size()) + " " + what + " (" + Listed(who) + ")");
        };
        part(passed, "passed");
        part(failed, "failed");
        part(stopped, "interrupted");
        part(notOpened, "not opened");
        // A port that could not be opened counts as a module that did not pass, so the run fails
        // even if all the others passed.
        const bool pass = passed.size() == modules_.size();
        print("", VerdictLine(pass       ? "PASS"
                              : endedBy_ ? "STOP"
                                         : "FAIL",
                              std::to_string(ports_.size()) + " ports side by side",
                              Listed(parts) + " in " + total + " s"));
        return endedBy_ ? 128 + endedBy_ : pass ? 0 : 1;
    }

    // A bus: every address the scan judged in the report too, one test case each.
    ReportSuite scanSuite{"scan on " + ports_.front()->Where, {}, Since(started_, scanEnded_), {}};
    std::vector<std::string> missing, bad;
    for (const ScanAnswer& answer : scan_->Answers()) {
        CheckStep step{
            "address " + HexByte(answer.Address), StepVerdict::Pass, {}, ScanLine(answer)};
        if (answer.Said == ScanAnswer::Kind::NoReply) {
            // Under "all" most addresses are empty; under a list each is expected.
            step.Verdict = !options_.AllAddresses ? StepVerdict::Fail : StepVerdict::Skip;
            if (step.Verdict == StepVerdict::Fail)
                missing.push_back(HexByte(answer.Address));
        } else if (answer.Said != ScanAnswer::Kind::Answered) {
            // A bad reply fails even under "all", as something did answer there.
            step.Verdict = StepVerdict::Fail;
            bad.push_back(HexByte(answer.Address));
        }
        scanSuite.Steps.push_back(step);
    }
    // Put in front of the modules' suites, in the order things were done.
    suites.insert(suites.begin(), scanSuite);
    const std::size_t found = static_cast<std::size_t>(
        std::count_if(scan_->Answers().begin(), scan_->Answers().end(),
                      [](const ScanAnswer& a) { return a.Said == ScanAnswer::Kind::Answered; }));
    // A plain scan succeeds when at least one address answered; missing or bad ones do not change
    // its exit status, though they fail in the report.
    if (options_.Scan)
        return endedBy_ ? 128 + endedBy_ : found > 0 ? 0 : 1;
    std::vector<std::string> parts;
    const auto part = [&](const std::vector<std::string>& who, const std::string& what) {
        if (!who.empty())
            parts.push_back(what + " (" + Listed(who) + ")");
    };
    parts.push_back(std::to_string(passed.size()) + " of " + std::to_string(found) +
                    (found == 1 ? " module found passed" : " modules found passed"));
    part(failed, std::to_string(failed.size()) + " failed");
    part(stopped, std::to_string(stopped.size()) + " interrupted");
    part(missing, "no answer from " + std::to_string(missing.size()));
    part(bad, std::to_string(bad.size()) + " with a bad reply");
    // The test for `found` keeps an empty bus from passing for want of anything that failed. A
    // scan cut short after an answer does not pass either: it added no modules, so none has
    // passed.
    const bool pass = found > 0 && passed.size() == found && missing.empty() && bad.empty();
    print("",
          VerdictLine(pass       ? "PASS"
                      : endedBy_ ? "STOP"
                                 : "FAIL",
                      "bus on " + ports_.front()->Where, Listed(parts) + " in " + total + " s"));
    return endedBy_ ? 128 + endedBy_ : pass ? 0 : 1;
}

int CheckRun::Run(ReportFile& report) {
    // Without a report there is nothing to write and the answer is true. A total is given only for
    // several suites, so the single suite of a port that did not open does not read started_,
    // which is not set by then.
    const auto written = [&](const std::vector<ReportSuite>& suites) {
        std::string why;
        const std::optional<std::chrono::milliseconds> total =
            suites.size() > 1 ? std::optional(Since(started_, Clock::now())) : std::nullopt;
        if (options_.Report.empty() || report.Finish(JUnitReport(suites, total), why))
            return true;
        Fail("cannot write the report " + options_.Report + ": " + why);
        return false;
    };
    // Made before the timers and notifiers, which need a running application object.
    ModeLoop loop;
    application_ = &loop.Application();
    openPorts();
    if (bus()) {
        if (ports_.front()->Port)
            scan_ = std::make_unique<BusScan>(*ports_.front()->Traffic, options_);
        if (scan_)
            scan_->OnAnswer = [this](const ScanAnswer& answer) { print("", ScanLine(answer)); };
    } else {
        for (const auto& port : ports_)
            addModule(*port, options_.Address);
    }
    // A single port that cannot be opened: the check could not run, and the report says why,
    // as a CI system expects of one.
    if (ports_.size() == 1 && !ports_.front()->Port) {
        const CheckedPort& port = *ports_.front();
        // The result is not looked at, because the status is 2 either way.
        written({NotRunSuite("module " + HexByte(options_.Address) + " on " + port.Given,
                             port.NotOpened, options_.Label)});
        return 2;
    }

    started_ = Clock::now();
    for (const auto& module : modules_) {
        if (module->On->Port)
            start(*module, started_);
    }
    const auto quitWhenOver = [this] {
        if (over())
            application_->quit();
    };
    QTimer timer;
    // The period is also the time a module has to reply in. Qt's default coarse timer may be some
    // per cent off, which would shorten or stretch it.
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(options_.PeriodMs);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        tick(Clock::now());
        // Checked after each event that can end a check, since the loop has no other way out.
        quitWhenOver();
    });
    for (const auto& owned : ports_) {
        CheckedPort* port = owned.get();
        if (!port->Port)
            continue;
        port->Port->OnDataRecived = [this, port, quitWhenOver](QObject*, int count) {
            received(*port, count, Clock::now());
            quitWhenOver();
        };
        // A port that went away fails the step under way, which says so: the component's own
        // "Read data error" that follows would say it a second time.
        QObject::connect(port->Port.get(), &TAfComPort::PortLost, [this, port, quitWhenOver] {
            lost(*port, Clock::now());
            quitWhenOver();
        });
    }
    SetErrorSink([this](const QString&, const QString& text) {
        const bool anyLost =
            std::any_of(ports_.begin(), ports_.end(), [](const auto& port) { return port->Lost; });
        if (!(anyLost && text.contains(QStringLiteral("Read data error"))))
            Fail(text.toStdString());
    });
    QSocketNotifier ending(endingFd_, QSocketNotifier::Read);
    // Ctrl-C, SIGTERM, SIGHUP: the relays are put back as found, at once, and the check ends
    // with 128 and the signal; a second one ends it at once.
    QObject::connect(&ending, &QSocketNotifier::activated, [&] {
        const int signal = EndingSignal(endingFd_);
        if (signal == 0) {
            progress(); // SIGUSR1
            return;
        }
        interrupt(signal, Clock::now());
        quitWhenOver();
    });
    QTimer stats;
    if (const std::optional<TrafficTime> every = out_.NextStats(TrafficTime{})) {
        // The time asked for from zero serves as the interval itself.
        stats.setInterval(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*every).count()));
        QObject::connect(&stats, &QTimer::timeout, [this] { progress(); });
        stats.start();
    }
    std::vector<std::string> where;
    for (const auto& port : ports_) {
        if (port->Port)
            where.push_back(port->Where);
    }
    const std::string every = ", one request every " + std::to_string(options_.PeriodMs) + " ms";
    const std::string checking =
        bus()
            ? "scanning " + std::to_string(options_.Addresses.Addresses.size()) + " addresses on " +
                  where.front() + (options_.Scan ? "" : ", then checking each module found") + every
        : where.size() == 1
            ? "checking module " + HexByte(options_.Address) + " on " + where.front() + every
            : "checking module " + HexByte(options_.Address) + " on " + Listed(where) +
                  ", side by side" + every;
    if (!out_.Quiet())
        Fail(checking);
    out_.Header(checking);
    out_.Ready(checking);
    // With several ports and none of them opened, everything is over before the loop starts. A
    // quit() before exec() has no effect, so entering the loop then would mean waiting for good.
    if (!over()) {
        timer.start(); // the first tick comes one period after the port opened, as in the tester
        application_->exec();
    }
    timer.stop();
    for (const auto& port : ports_) {
        if (port->Port) {
            port->Port->ClosePort();
            port->Traffic->Finish();
        }
    }
    std::vector<ReportSuite> suites;
    // Called before the report is written, because it fills the suites. A report that cannot be
    // written overrides its status with 2, even after a signal.
    const int status = verdicts(suites);
    if (!written(suites))
        return 2;
    return status;
}

} // namespace

int RunCheck(const CheckOptions& options, Output& out, int endingFd) {
    // Begun first, so that a report that cannot be written stops the check before it starts.
    ReportFile report;
    if (std::string why; !options.Report.empty() && !report.Begin(options.Report, why)) {
        Fail("cannot write the report " + options.Report + ": " + why);
        return 2;
    }
    // The run is declared after the report and so is gone before it. If Run() returns without a
    // finished report, the report's destructor takes the new file away.
    CheckRun run(options, out, endingFd);
    return run.Run(report);
}

} // namespace velmor::line
