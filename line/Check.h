// velmor-line --check: one module checked on a line, through the tester's own exchange, in
// steps, with a verdict. The exchange sends one request a tick of its 2100 ms poll timer and
// reads the replies by its own rules; the check only sets the relay boxes before a tick, as an
// operator would, and judges what went on the line:
//   1. "answers a poll": the poll is answered, before the next tick, with a whole status frame
//      (header DC BA, the module's address, a checksum that holds);
//   2. "readings plausible": its humidity and temperature lie in the ranges given;
//   3-6. "relay 1 alone", "relay 2 alone", "both relays", "relays off" (01, 02, 03, 00): each
//      state commanded, acknowledged (header, address, checksum, the state asked) and shown in
//      the next status, so that each relay is seen to switch without the other;
//   7. "relays as found": the state the first status showed, commanded back if it had relays
//      on; after a failed relay step it is still tried, so the module is not left switched.
// A step is judged as soon as its frame is whole, or at the next tick without it. After a
// failed step the later ones are skipped. The bits above the two relays ride along as the
// module reported them, as the tester sends them back.
//
// Several ports given after --check are checked side by side: one ModuleCheck a port, all on
// one timer's ticks in one loop, so that four modules take the time of one.
//
// A bus (--address LIST or all) is scanned first: BusScan polls each address once, a poll a
// tick, and judges what came back in its period (a whole status from the address; nothing; a
// reply damaged, or from another address, or more bytes than one module sends, as when two
// answer at once). Each module that answered is then checked in turn, its relays left as found.
//
// ModuleCheck and BusScan are plain C++ on a serial line, driven by ticks and receive calls from
// outside; RunCheck binds them to the programs' port component and a precise timer in a Qt Core
// loop.
#pragma once

#include "line/Addresses.h"
#include "line/LineSupport.h"
#include "protocol/Frames.h"
#include "protocol/SerialLine.h"
#include "tester/TesterExchange.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::line {

// A plausible reading, in tenths, bounds included.
struct ReadingRange {
    int MinTenths;
    int MaxTenths;
};

struct CheckOptions {
    std::string Port;               // a device path or comN: the first of Ports
    std::vector<std::string> Ports; // every port given after --check, checked side by side
    Byte Address = 0x01;
    AddressList Addresses;     // --address as given: one address, a list or all
    bool AllAddresses = false; // --address all: an address that does not answer is no fault
    ReadingRange Humidity{0, 1000};
    ReadingRange Temperature{-400, 850};
    std::string Report;                // JUnit XML written here when not empty
    std::chrono::milliseconds Wait{0}; // how long to wait for a port that is not there yet
    int PeriodMs = tester::TesterExchange::PollPeriodMs; // one request a period
    // A reply that comes later than this after its request fails its step, however whole.
    std::optional<std::chrono::milliseconds> ReplyDeadline;
    int Retries = 0;   // a request without a valid reply is sent again this often
    std::string Label; // a module's serial number, say: in the report's suite and properties
    bool Scan = false; // --scan: a bus is scanned and not checked
};

// Interrupted: the check was ended (by a signal) while the step was under way. Error: the check
// could not run at all (its port cannot be opened).
enum class StepVerdict { Pass, Fail, Skip, Interrupted, Error };

struct CheckStep {
    std::string Name;
    StepVerdict Verdict = StepVerdict::Skip;
    std::chrono::milliseconds Taken{0};
    std::string Detail; // what was sent and received, and why it failed
};

// The step names, in their order.
inline constexpr const char* StepAnswersPoll = "answers a poll";
inline constexpr const char* StepReadings = "readings plausible";
inline constexpr const char* StepRelay1Alone = "relay 1 alone";
inline constexpr const char* StepRelay2Alone = "relay 2 alone";
inline constexpr const char* StepBothRelays = "both relays";
inline constexpr const char* StepRelaysOff = "relays off";
inline constexpr const char* StepAsFound = "relays as found";
// The report's one test case when the port cannot be opened and the check cannot run.
inline constexpr const char* StepOpensPort = "opens the port";

class ModuleCheck {
public:
    using Clock = std::chrono::steady_clock;

    ModuleCheck(SerialLine& line, const CheckOptions& options);
    ~ModuleCheck();
    ModuleCheck(const ModuleCheck&) = delete;
    ModuleCheck& operator=(const ModuleCheck&) = delete;

    // Runs when a step has been judged (not for the skipped ones, which come at the end).
    std::function<void(const CheckStep& step)> OnStep;

    // The poll timer's tick: judges the exchange still waiting (no whole reply came), then
    // sets the boxes for the next one and lets the exchange send.
    void Tick(Clock::time_point now);
    // Received bytes waiting on the line, as the port announces them.
    void Received(int count, Clock::time_point now);
    // The line failed under the check (the port went away): `why` ends it.
    void Abort(const std::string& why, Clock::time_point now);
    // The check is asked to end (`why`: a signal): the step under way is marked interrupted and,
    // when the relays may have been switched, the next request puts them back as found before
    // the check ends; asked again, it ends at once.
    void Interrupt(const std::string& why, Clock::time_point now);

    bool Done() const { return done_; }
    bool Passed() const;
    const std::vector<CheckStep>& Steps() const { return steps_; }
    int Ticks() const { return ticks_; }

private:
    enum class Await { Status, Ack };
    struct Exchange {
        Await awaited;
        Byte asked = 0; // the state a command carried
        std::vector<Byte> sent;
        std::vector<Byte> received;
        Clock::time_point sentAt{};
    };

    class Recorder;

    void judge(Clock::time_point now, bool periodOver);
    std::optional<std::string> replyFault(const std::vector<Byte>& reply, std::size_t length,
                                          const char* what) const;
    std::optional<std::string> statusFault(const std::vector<Byte>& reply) const;
    std::optional<std::string> ackFault(const std::vector<Byte>& reply, Byte asked) const;
    void finishStep(StepVerdict verdict, const std::string& detail, Clock::time_point now);
    // Marks the steps from the current one up to `index` skipped, saying why (by default: the
    // step before failed).
    void skipTo(std::size_t index, const std::string& why = {});
    void finish();
    // The exchange still waiting for its reply goes into the step's trail, unanswered.
    void closeWaiting();

    std::optional<Exchange> waiting_; // the exchange sent and not yet judged
    std::unique_ptr<Recorder> recorder_;
    tester::TesterExchange exchange_;
    CheckOptions options_;
    std::vector<CheckStep> steps_;
    std::vector<Byte> targets_; // the state each relay step commands, by step index
    std::size_t current_ = 0;
    std::string trail_; // the step's exchanges so far
    Clock::time_point stepStart_{};
    bool stepStarted_ = false;
    std::optional<Byte> found_;
    bool commandAcknowledged_ = false; // the step's command passed; its status is next
    bool acknowledged_ = false;        // the exchange's own verdict on the last reply
    bool done_ = false;
    int ticks_ = 0;
    bool interrupted_ = false;
    int retried_ = 0; // how often the request under way was sent again
};

// One address's answer to the scan's poll, as judged at the end of its period.
struct ScanAnswer {
    enum class Kind { Answered, NoReply, Late, Damaged, OtherAddress, Collision };
    Byte Address = 0;
    Kind Said = Kind::NoReply;
    std::vector<Byte> Sent, Received;
    std::optional<std::chrono::microseconds> ReplyTime; // once a whole status had come
    std::string Detail;                                 // why it is not a module's answer
    int HumidityTenths = 0, TemperatureTenths = 0;
    Byte Relays = 0; // when answered
};

// The scan of a bus: each address polled once, a poll a tick, again up to --retries times while
// it gives no answer; the answer is judged at the next tick, so that a second reply that
// follows the first in the same period is seen. N addresses take N + 1 ticks without retries.
class BusScan {
public:
    using Clock = std::chrono::steady_clock;

    BusScan(SerialLine& line, const CheckOptions& options);
    std::function<void(const ScanAnswer& answer)> OnAnswer;

    void Tick(Clock::time_point now);
    void Received(int count, Clock::time_point now);
    // The scan ends before its last address (the port went away, a signal): the rest are
    // not polled.
    void End(const std::string& why);

    bool Done() const { return done_; }
    const std::string& EndedBy() const { return endedBy_; }
    const std::vector<ScanAnswer>& Answers() const { return answers_; }
    int Ticks() const { return ticks_; }

private:
    void judge();

    SerialLine& line_;
    CheckOptions options_;
    std::size_t next_ = 0; // the index of the next address to poll
    std::optional<ScanAnswer> waiting_;
    Clock::time_point sentAt_{};
    std::vector<ScanAnswer> answers_;
    int retried_ = 0;
    int ticks_ = 0;
    bool done_ = false;
    std::string endedBy_;
};

// "answered", "no reply", ...: how the scan's line names an answer.
const char* ScanKindText(ScanAnswer::Kind kind);
// The scan's line for an address: "scan  addr 05  answered     humidity 50.0 %  ...".
std::string ScanLine(const ScanAnswer& answer);

// The check's line for a step: "PASS  answers a poll      0.004 s  sent …  received …".
std::string StepLine(const CheckStep& step);

// One suite of the report: a module's steps (one test case a step), or a scan's addresses.
// With a label, the suite is named "LABEL: NAME" and carries the label as a property.
struct ReportSuite {
    std::string Name;
    std::vector<CheckStep> Steps;
    std::chrono::milliseconds Total{0};
    std::string Label;
};
// The report of a check that could not run: one test case, "opens the port", whose error
// says why.
ReportSuite NotRunSuite(const std::string& name, const std::string& why,
                        const std::string& label = {});
// The suites as one JUnit XML document, a <testsuites> holding a <testsuite> each; its time is
// `total` (the run's, when the suites ran side by side or in turn), else the longest suite's.
std::string JUnitReport(const std::vector<ReportSuite>& suites,
                        std::optional<std::chrono::milliseconds> total = {});

// velmor-line --check: 0 when every step passed, 1 when one failed, 2 when the port cannot be
// opened (the report, when asked for, then says so) or the report cannot be written. The
// report is written whole or not at all. With several ports: 1 when any module failed or any
// port could not be opened (the others are checked all the same). A bus: 1 when any module
// found failed, an address of an explicit list did not answer, or a reply came damaged, from
// another address or doubled; with --scan, 0 when any module answered, 1 when none did. Ended
// by a signal: 128 and the signal, the relays put back as found.
int RunCheck(const CheckOptions& options, Output& out, int endingFd);

} // namespace velmor::line
