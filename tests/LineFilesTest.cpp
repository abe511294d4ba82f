// The files velmor-line writes and the port folder it owns, where other users can write too:
// the real program, run as root would run it on a shared bench, against what a hostile local
// user (nobody, when the test runs as root) plants beforehand or swaps in while it runs. The
// check's report is whole or untouched, and whole even when the check cannot run; a log or a
// report where a link, a FIFO or a device stands is refused at once; a log on a full disk says
// where it ends and fails the run; a port folder is the caller's alone and is worked on through
// its descriptor, its lock a file of the caller's with one link, and nothing read from it
// reaches the terminal unescaped. Every wait has a deadline; every process started is ended.
#include "platform/posix/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace velmor;
using namespace velmor::testing;

namespace {

constexpr uid_t Nobody = 65534;
const std::string Lock = ".velmor-line.lock";

bool Root() {
    return ::geteuid() == 0;
}

// Runs `body` in a child process as nobody; whether it ran and returned true.
bool AsNobody(const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const bool done = ::setgroups(0, nullptr) == 0 && ::setgid(Nobody) == 0 &&
                          ::setuid(Nobody) == 0 && body();
        ::_exit(done ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the attacker does: as nobody when the test runs as root (so that it is another user's
// doing), else as the test's own user, which still shows what the line makes of it.
bool Plant(const std::function<bool()>& body) {
    return Root() ? AsNobody(body) : body();
}

bool Exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The names in a folder, hidden ones included, sorted.
QStringList Entries(const std::string& folder) {
    return QDir(QString::fromStdString(folder))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                   QDir::Name);
}

struct Ran {
    std::optional<int> Status; // nothing: still running at the deadline (then killed)
    std::string Out;
    std::string Err;
};

// Runs velmor-line to its end.
Ran RunLine(const std::vector<std::string>& args, const posix::ChildProcess::Environment& env,
            std::chrono::milliseconds within = 10s) {
    posix::ChildProcess child(VELMOR_LINE_PROGRAM, args, env, posix::ChildProcess::Stderr::Pipe);
    Ran ran;
    const bool ended = child.Out().ReadToEnd(within) && child.Err().ReadToEnd(5s);
    ran.Out = child.Out().Rest();
    ran.Err = child.Err().Rest();
    if (ended)
        ran.Status = child.Wait(5s);
    return ran;
}

// Runs velmor-line as nobody to its end (killed at the deadline).
Ran RunLineAsNobody(const std::vector<std::string>& args, std::chrono::milliseconds within = 10s) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe[1], STDERR_FILENO);
        ::dup2(pipe[1], STDOUT_FILENO);
        std::vector<char*> argv{const_cast<char*>(VELMOR_LINE_PROGRAM)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (::setgroups(0, nullptr) == 0 && ::setgid(Nobody) == 0 && ::setuid(Nobody) == 0)
            ::execv(VELMOR_LINE_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    Ran ran;
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        pollfd p{pipe[0], POLLIN, 0};
        if (::poll(&p, 1, posix::MillisLeft(deadline)) <= 0)
            break;
        char chunk[512];
        const ssize_t n = ::read(pipe[0], chunk, sizeof chunk);
        if (n <= 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
            ran.Status = status;
            break;
        }
        ran.Err.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    if (!ran.Status) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return ran;
}

// The JUnit report as a reader takes it: well-formed (by xmllint too, when installed), its
// suite's counts, its cases and what their error elements say.
struct Report {
    bool WellFormed = false;
    std::string Problem;
    int Tests = -1;
    int Errors = -1;
    std::vector<std::string> Cases;
    std::vector<std::string> ErrorMessages;
};

Report ReadReport(const std::string& path) {
    Report report;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        report.Problem = "no report";
        return report;
    }
    if (file.size() == 0) {
        report.Problem = "an empty report";
        return report;
    }
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        if (xml.name() == QStringLiteral("testsuite")) {
            report.Tests = a.value(QStringLiteral("tests")).toInt();
            report.Errors = a.value(QStringLiteral("errors")).toInt();
        } else if (xml.name() == QStringLiteral("testcase")) {
            report.Cases.push_back(a.value(QStringLiteral("name")).toString().toStdString());
        } else if (xml.name() == QStringLiteral("error")) {
            report.ErrorMessages.push_back(
                a.value(QStringLiteral("message")).toString().toStdString());
        }
    }
    report.WellFormed = !xml.hasError();
    report.Problem = xml.errorString().toStdString();
    if (report.WellFormed && ::access("/usr/bin/xmllint", X_OK) == 0) {
        const Ran lint = [&] {
            posix::ChildProcess child("/usr/bin/xmllint", {"--noout", path}, {},
                                      posix::ChildProcess::Stderr::Pipe);
            Ran ran;
            child.Err().ReadToEnd(10s);
            ran.Err = child.Err().Rest();
            ran.Status = child.Wait(10s);
            return ran;
        }();
        report.WellFormed =
            lint.Status && WIFEXITED(*lint.Status) && WEXITSTATUS(*lint.Status) == 0;
        report.Problem = lint.Err;
    }
    return report;
}

// A small tmpfs of the test's own, filled to the last block: the full disk a long log meets.
class FullDisk {
public:
    explicit FullDisk(const std::string& at) : at_(at) {
        ::mkdir(at.c_str(), 0755);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    }
    ~FullDisk() {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    // Fills what is left with one file.
    bool Fill() {
        const int fd = ::open((at_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }

private:
    std::string at_;
    bool mounted_ = false;
};

class LineFiles : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::string base = dir.path().toStdString();
    std::string victim = base + "/victim"; // root's file, which nothing may change
    posix::ChildProcess::Environment env{{"XDG_CONFIG_HOME", base + "/config"},
                                         {"VELMOR_DEVICE_ROOT", base + "/empty-device-root"}};

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ::mkdir((base + "/config").c_str(), 0700);
        ::mkdir((base + "/empty-device-root").c_str(), 0700);
        WriteFile(victim, "precious\n");
    }

    // A folder others may write (`mode` 1777 for a sticky one like /tmp, 0777 for a plain
    // one), reachable by them.
    std::string Shared(const std::string& name, mode_t mode) {
        const std::string folder = base + "/" + name;
        ::chmod(base.c_str(), 0755);
        ::mkdir(folder.c_str(), 0700);
        ::chmod(folder.c_str(), mode);
        return folder;
    }
};

// The exit status when it ended through exit(CODE), else -1.
int Code(const Ran& ran) {
    return ran.Status && WIFEXITED(*ran.Status) ? WEXITSTATUS(*ran.Status) : -1;
}

TEST_F(LineFiles, ACheckThatCannotRunStillLeavesAWholeReportSayingWhy) {
    const struct {
        const char* name;
        std::string port;
        std::string said; // on standard error and in the report's error
    } cases[] = {
        {"an absent COM port", "com7", "Invalid port number (COM7)"},
        {"an absent path", "/nowhere/tty", "Invalid port (/nowhere/tty)"},
        // The marks XML must escape, and a control character it cannot hold at all.
        {"a name XML must escape", "/nowhere/<a&b\"c'\x01>", "Invalid port (/nowhere/<a&b\"c'"},
    };
    const std::string report = base + "/reports/check.xml";
    ::mkdir((base + "/reports").c_str(), 0700);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(report, "the last report\n");
        const Ran ran = RunLine({"--check", c.port, "--report", report}, env);
        EXPECT_EQ(Code(ran), 2) << ran.Err;
        EXPECT_NE(ran.Err.find(c.said), std::string::npos) << ran.Err;
        const Report junit = ReadReport(report);
        EXPECT_TRUE(junit.WellFormed) << junit.Problem << "\n" << FileText(report);
        EXPECT_EQ(junit.Tests, 1);
        EXPECT_EQ(junit.Errors, 1);
        EXPECT_EQ(junit.Cases, std::vector<std::string>{"opens the port"});
        ASSERT_EQ(junit.ErrorMessages.size(), 1u) << FileText(report);
        EXPECT_NE(junit.ErrorMessages[0].find(c.said), std::string::npos) << junit.ErrorMessages[0];
        EXPECT_EQ(Entries(base + "/reports"), QStringList{"check.xml"}) << "a temporary left";
    }
}

TEST_F(LineFiles, AReportOrALogWhereNoRegularFileStandsIsRefusedAtOnceAndLeftAsItIs) {
    // Planted by another user in a folder everyone can write, as a shared report folder is.
    const std::string shared = Shared("shared", 01777);
    const std::string file = shared + "/out";
    const std::string elsewhere = base + "/made-through-a-link";
    const struct {
        const char* name;
        std::function<bool()> plant; // empty: `path` is given as it is
        std::string path;
        const char* kind;
    } cases[] = {
        {"a link to root's file", [&] { return ::symlink(victim.c_str(), file.c_str()) == 0; },
         file, "a link"},
        {"a link to where no file is yet",
         [&] { return ::symlink(elsewhere.c_str(), file.c_str()) == 0; }, file, "a link"},
        // Open for writing, it would wait for a reader for ever.
        {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0666) == 0; }, file, "a FIFO"},
        {"a folder", [&] { return ::mkdir(file.c_str(), 0777) == 0; }, file, "a folder"},
        {"a device", {}, "/dev/null", "a device"},
    };
    for (const auto& c : cases) {
        for (const char* as : {"--report", "--log", "--csv"}) {
            const bool report = as == std::string("--report");
            SCOPED_TRACE(std::string(c.name) + ", as " + as);
            if (c.plant) {
                ASSERT_TRUE(Plant(c.plant));
            }
            const QStringList before = Entries(shared);
            const std::string ports = base + "/ports";
            const Ran ran = report ? RunLine({"--check", "com7", "--report", c.path}, env, 5s)
                                   : RunLine({"--ports", ports, as, c.path}, env, 5s);
            ASSERT_TRUE(ran.Status) << "still running: it waits on what stands there";
            EXPECT_EQ(Code(ran), report ? 2 : 1);
            EXPECT_EQ(ran.Err,
                      "velmor-line: " +
                          std::string(report ? "cannot write the report " : "cannot open ") +
                          c.path + ": it is " + c.kind + ", not a regular file\n");
            EXPECT_EQ(FileText(victim), "precious\n");
            EXPECT_FALSE(Exists(elsewhere));
            EXPECT_EQ(Entries(shared), before) << "nothing made beside it";
            EXPECT_FALSE(Exists(ports + "/com1")) << "refused before the line starts";
            ::unlink(file.c_str());
            ::rmdir(file.c_str());
        }
    }
}

TEST_F(LineFiles, AReportThatCannotBeWrittenWholeLeavesTheLastOneUntouched) {
    FullDisk disk(base + "/full");
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string report = base + "/full/check.xml";
    WriteFile(report, "the last report\n");
    ASSERT_TRUE(disk.Fill());
    const Ran ran = RunLine({"--check", "com7", "--report", report}, env);
    EXPECT_EQ(Code(ran), 2);
    EXPECT_NE(ran.Err.find("velmor-line: cannot write the report " + report +
                           ": No space left on device\n"),
              std::string::npos)
        << ran.Err;
    EXPECT_EQ(FileText(report), "the last report\n");
    EXPECT_EQ(Entries(base + "/full"), (QStringList{"check.xml", "filler"})) << "a temporary left";
}

// The log and the CSV alike.
class FileOnAFullDisk : public LineFiles, public ::testing::WithParamInterface<const char*> {};

TEST_P(FileOnAFullDisk, SaysOnceWhereItEndsTheLineGoesOnAndTheRunFails) {
    FullDisk disk(base + "/full");
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    ASSERT_TRUE(disk.Fill());
    const std::string option = GetParam();
    const std::string log = base + "/full/traffic." + option.substr(2);
    const std::string ports = base + "/ports";
    posix::ChildProcess line(VELMOR_LINE_PROGRAM, {"--ports", ports, option, log}, env,
                             posix::ChildProcess::Stderr::Pipe);
    std::string err;
    for (std::optional<std::string> said; (said = line.Err().Next(5s));) {
        err += *said + "\n";
        if (said->find("COM 1 (tester) is") != std::string::npos)
            break;
    }
    ASSERT_NE(err.find("COM 1 (tester) is"), std::string::npos) << err;
    // Frames still go through and are printed on the terminal.
    const int tester = ::open((ports + "/com1").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int module = ::open((ports + "/com2").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tester, 0);
    ASSERT_GE(module, 0);
    for (int poll = 0; poll < 3; ++poll) {
        const Bytes request = Hex("AB CD 01 FF 88");
        ASSERT_EQ(::write(tester, request.data(), request.size()), 5);
        // After the first one, the one before is first said to have gone unanswered.
        std::optional<std::string> printed;
        while ((printed = line.Out().Next(5s)) &&
               printed->find("tester → module  poll") == std::string::npos) {
        }
        ASSERT_TRUE(printed) << "the poll is not printed";
    }
    ::close(tester);
    ::close(module);
    line.Signal(SIGTERM);
    ASSERT_TRUE(line.Err().ReadToEnd(5s));
    err += line.Err().Rest();
    const std::optional<int> status = line.Wait(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    const std::string said = "velmor-line: the " + option.substr(2) + " " + log +
                             " ends here: No space left on device\n";
    const std::size_t first = err.find(said);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(said, first + 1), std::string::npos) << "said once: " << err;
}

INSTANTIATE_TEST_SUITE_P(LineFiles, FileOnAFullDisk, ::testing::Values("--log", "--csv"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param + 2);
                         });

TEST_F(LineFiles, APortFolderMustBeTheCallersAloneAndNoLinkToOne) {
    const std::string sticky = Shared("sticky", 01777);
    const std::string open = Shared("open", 0777);
    const std::string theirs = base + "/victims-folder"; // root's, which the line must not fill
    ::mkdir(theirs.c_str(), 0700);
    const std::string remedy = "; a port folder must be writable by its owner alone\n";
    const struct {
        const char* name;
        std::string folder;
        std::function<bool()> make;
        bool asNobody; // made by nobody (skipped when not root)
        std::string said;
    } cases[] = {
        {"a link planted in a sticky shared folder", sticky + "/ports",
         [&] { return ::symlink(theirs.c_str(), (sticky + "/ports").c_str()) == 0; }, true,
         sticky + "/ports is a link; give the port folder itself\n"},
        {"a link planted in a folder anyone can write", open + "/ports",
         [&] { return ::symlink(theirs.c_str(), (open + "/ports").c_str()) == 0; }, true,
         open + "/ports is a link; give the port folder itself\n"},
        {"a folder made by another user", sticky + "/made",
         [&] { return ::mkdir((sticky + "/made").c_str(), 0755) == 0; }, true,
         sticky + "/made belongs to another user (uid 65534); a port folder must be your own\n"},
        {"a folder its group can write", base + "/group",
         [&] {
             return ::mkdir((base + "/group").c_str(), 0700) == 0 &&
                    ::chmod((base + "/group").c_str(), 0770) == 0;
         },
         false, base + "/group can be written by others (mode 0770)" + remedy},
        {"a sticky shared folder",
         sticky,
         {},
         false,
         sticky + " is a shared folder others can write (mode 1777)" + remedy},
        {"a file", base + "/file",
         [&] { return ::close(::creat((base + "/file").c_str(), 0644)) == 0; }, false,
         base + "/file is not a folder: it is a file\n"},
        {"a link to nowhere", base + "/dangling",
         [&] { return ::symlink("/nowhere", (base + "/dangling").c_str()) == 0; }, false,
         base + "/dangling is a link; give the port folder itself\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && !Root()) {
            std::cout << "not run as root, so without another user: " << c.name << "\n";
            continue;
        }
        if (c.make) {
            ASSERT_TRUE(c.asNobody ? AsNobody(c.make) : c.make());
        }
        const QStringList before = Entries(c.folder);
        const Ran ran = RunLine({"--ports", c.folder}, env, 5s);
        EXPECT_EQ(Code(ran), 1);
        EXPECT_EQ(ran.Err, "velmor-line: " + c.said);
        EXPECT_EQ(Entries(c.folder), before) << "nothing made in it";
        EXPECT_TRUE(Entries(theirs).empty()) << Entries(theirs).join(' ').toStdString();
    }
}

TEST_F(LineFiles, APortFolderThatCannotBeOpenedSaysWhy) {
    if (!Root())
        GTEST_SKIP() << "needs root, to run the line as another user (nobody)";
    // nobody's own folder, which nobody cannot read.
    const std::string folder = Shared("shared", 01777) + "/unreadable";
    ASSERT_TRUE(AsNobody([&] { return ::mkdir(folder.c_str(), 0300) == 0; }));
    const Ran ran = RunLineAsNobody({"--ports", folder}, 5s);
    EXPECT_EQ(Code(ran), 1);
    EXPECT_EQ(ran.Err,
              "velmor-line: cannot open the port folder " + folder + ": Permission denied\n");
}

TEST_F(LineFiles, TheLockMustBeTheCallersOwnFileWithOneLink) {
    const std::string ports = base + "/ports";
    const std::string lock = ports + "/" + Lock;
    const std::string remedy = "; remove it or give another port folder\n";
    const struct {
        const char* name;
        std::function<bool()> make;
        bool needsRoot;
        std::string said; // after "velmor-line: " and the lock's path
    } cases[] = {
        // Another name for root's file: writing the record there would overwrite it.
        {"a hard link to another file", [&] { return ::link(victim.c_str(), lock.c_str()) == 0; },
         false, " has other names too (2 links), so it may be any file" + remedy},
        {"another user's file",
         [&] {
             WriteFile(lock, "velmor-line 999999\n");
             return ::chown(lock.c_str(), Nobody, Nobody) == 0;
         },
         true, " belongs to another user (uid 65534)" + remedy},
        {"a link", [&] { return ::symlink(victim.c_str(), lock.c_str()) == 0; }, false,
         " is a link, not a lock file" + remedy},
        {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0600) == 0; }, false,
         " is a FIFO, not a lock file" + remedy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !Root()) {
            std::cout << "not run as root, so without another user: " << c.name << "\n";
            continue;
        }
        ASSERT_EQ(::mkdir(ports.c_str(), 0700), 0);
        ASSERT_TRUE(c.make());
        const QStringList before = Entries(ports);
        const Ran ran = RunLine({"--ports", ports}, env, 5s);
        EXPECT_EQ(Code(ran), 1);
        EXPECT_EQ(ran.Err, "velmor-line: " + lock + c.said);
        EXPECT_EQ(Entries(ports), before) << "no link made, the lock left";
        EXPECT_EQ(FileText(victim), "precious\n");
        QDir(QString::fromStdString(ports)).removeRecursively();
    }
}

TEST_F(LineFiles, NothingReadFromTheFolderReachesTheTerminalUnescaped) {
    const std::string ports = base + "/ports";
    const std::string lock = ports + "/" + Lock;
    const std::string inUse = "velmor-line: " + ports + " is in use by another velmor-line";
    const struct {
        const char* name;
        std::string record; // the lock's, held by a live line (this test)
        std::string link;   // com1's target, when there is one (and the lock is not held)
        std::string said;
    } cases[] = {
        {"a live line's process id", "velmor-line 4242\n", "",
         inUse + " (process 4242); end it, or give another port folder\n"},
        {"escape codes in place of the process id",
         "velmor-line 12\x1b]0;owned\x07\x1b[2J\x1b[31m\ncom1 \x1b[2J\n", "",
         inUse + "; end it, or give another port folder\n"},
        {"escape codes in a link in the way", "",
         "/x\x1b[2J\x9b"
         "31m\\y",
         "velmor-line: " + ports +
             "/com1 exists already and is not this line's (a link to /x\\x1B[2J\\x9B31m\\y); "
             "remove it or give another port folder\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::mkdir(ports.c_str(), 0700), 0);
        int held = -1;
        if (!c.record.empty()) {
            WriteFile(lock, c.record);
            held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        }
        if (!c.link.empty()) {
            ASSERT_EQ(::symlink(c.link.c_str(), (ports + "/com1").c_str()), 0);
        }
        const Ran ran = RunLine({"--ports", ports}, env, 5s);
        EXPECT_EQ(Code(ran), 1);
        EXPECT_EQ(ran.Err, c.said);
        EXPECT_EQ(ran.Err.find('\x1b'), std::string::npos);
        if (held >= 0)
            ::close(held);
        QDir(QString::fromStdString(ports)).removeRecursively();
    }
}

TEST_F(LineFiles, AFolderSwappedWhileALineRunsKeepsTheOtherLinesLockAndLinks) {
    const std::string ports = base + "/ports";
    const std::string moved = base + "/ports-moved";
    posix::ChildProcess line(VELMOR_LINE_PROGRAM, {"--ports", ports}, env,
                             posix::ChildProcess::Stderr::Pipe);
    const std::optional<std::string> banner = line.Err().Next(5s);
    ASSERT_TRUE(banner && banner->find("COM 1 (tester) is") != std::string::npos)
        << line.Err().Rest();
    const std::string tester = LinkTarget(ports + "/com1");
    const std::string module = LinkTarget(ports + "/com2");
    ASSERT_FALSE(tester.empty() || module.empty());

    // Moved away, and in its place a folder of another live line whose links name the same
    // devices (the kernel hands numbers out again): all of it that line's.
    ASSERT_EQ(::rename(ports.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkdir(ports.c_str(), 0700), 0);
    const std::string record = "velmor-line " + std::to_string(::getpid()) + "\ncom1 " + tester +
                               "\ncom2 " + module + "\n";
    WriteFile(ports + "/" + Lock, record);
    const int held = ::open((ports + "/" + Lock).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::symlink(tester.c_str(), (ports + "/com1").c_str()), 0);
    ASSERT_EQ(::symlink(module.c_str(), (ports + "/com2").c_str()), 0);

    line.Signal(SIGTERM);
    ASSERT_TRUE(line.Err().ReadToEnd(5s) && line.Out().ReadToEnd(5s));
    const std::optional<int> status = line.Wait(5s);
    EXPECT_TRUE(ExitedWith(status, 0));
    EXPECT_EQ(FileText(ports + "/" + Lock), record);
    EXPECT_EQ(LinkTarget(ports + "/com1"), tester);
    EXPECT_EQ(LinkTarget(ports + "/com2"), module);
    EXPECT_TRUE(Entries(moved).empty())
        << "its own taken away where they are: " << Entries(moved).join(' ').toStdString();
    ::close(held);
}

} // namespace
