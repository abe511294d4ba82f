#include "line/PortFolder.h"

#include "line/LineSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor::line {

namespace {

// What a lock file says: "velmor-line 4711", then one "com1 /dev/pts/3" a link.
struct Record {
    std::string pid;
    std::map<int, std::string> links;
};

Record ReadRecord(int fd) {
    std::string text;
    char chunk[1024];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
        if (n <= 0 || text.size() > std::size_t{64} * 1024)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    Record record;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size(); // a record cut short by a death keeps what it has
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string key = line.substr(0, space);
        const std::string value = line.substr(space + 1);
        if (key == "velmor-line") {
            record.pid = value;
        } else if (const std::optional<int> number = ComNumber(key); number && !value.empty()) {
            record.links[*number] = value;
        }
    }
    return record;
}

bool MakeFolder(const std::string& folder) {
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            Fail(Errno("cannot make " + part));
            return false;
        }
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        Fail(folder + " is not a folder");
        return false;
    }
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What is at `path` when it is not a link, for a refusal.
std::string KindText(const struct stat& status) {
    if (S_ISDIR(status.st_mode))
        return "a folder";
    if (S_ISREG(status.st_mode))
        return "a file";
    return "not a link";
}

} // namespace

std::optional<PortFolder> PortFolder::Claim(const std::string& folder, int links) {
    if (!MakeFolder(folder))
        return std::nullopt;
    const std::string lockPath = folder + "/" + LockName;
    int fd = -1;
    // A line that ends removes the lock file while it still holds it; a file locked after
    // that is no longer the one the name leads to, and the name is opened again.
    for (int attempt = 0;; ++attempt) {
        fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            Fail(Errno("cannot open " + lockPath));
            return std::nullopt;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                const std::string pid = ReadRecord(fd).pid;
                Fail(folder + " is in use by another velmor-line" +
                     (pid.empty() ? std::string() : " (process " + pid + ")") +
                     "; end it, or give another port folder");
            } else {
                Fail(Errno("cannot lock " + lockPath));
            }
            ::close(fd);
            return std::nullopt;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
            SameFile(held, named)) {
            if (S_ISREG(held.st_mode))
                break;
            ::close(fd);
            Fail(lockPath + " is not a file");
            return std::nullopt;
        }
        ::close(fd);
        if (attempt == 20) {
            Fail(lockPath + " keeps being replaced; is another velmor-line starting there?");
            return std::nullopt;
        }
    }

    // The lock is ours, so whoever wrote the record is gone: its links go, and nothing else.
    const Record dead = ReadRecord(fd);
    std::vector<std::string> stale;
    std::string refusal;
    for (int number = 1; number <= links && refusal.empty(); ++number) {
        const std::string link = folder + "/com" + std::to_string(number);
        struct stat status {};
        if (::lstat(link.c_str(), &status) != 0) {
            if (errno != ENOENT)
                refusal = Errno("cannot look at " + link);
            continue;
        }
        const auto recorded = dead.links.find(number);
        if (S_ISLNK(status.st_mode)) {
            const std::string target = ReadLink(link);
            struct stat device {};
            // Stale: recorded by a line that has ended, or a link to a pseudo-terminal gone.
            if ((recorded != dead.links.end() && recorded->second == target) ||
                (target.rfind("/dev/pts/", 0) == 0 && ::stat(link.c_str(), &device) != 0)) {
                stale.push_back(link);
            } else {
                refusal = link + " exists already and is not this line's (a link to " + target +
                          "); remove it or give another port folder";
            }
        } else {
            refusal = link + " exists already and is not this line's (" + KindText(status) +
                      "); remove it or give another port folder";
        }
    }
    for (const std::string& link : stale) {
        if (refusal.empty() && ::unlink(link.c_str()) != 0 && errno != ENOENT)
            refusal = Errno("cannot remove " + link + ", left by a line that has ended");
    }
    if (!refusal.empty()) {
        Fail(refusal);
        // A record of a dead line's links stays for the next start; an empty file goes.
        if (dead.links.empty() && dead.pid.empty())
            ::unlink(lockPath.c_str());
        ::close(fd);
        return std::nullopt;
    }
    PortFolder claimed(folder, fd);
    if (!claimed.record())
        return std::nullopt;
    return claimed;
}

PortFolder::~PortFolder() {
    Release();
}

PortFolder::PortFolder(PortFolder&& other) noexcept
    : folder_(std::move(other.folder_)), lock_(other.lock_), links_(std::move(other.links_)) {
    other.lock_ = -1;
    other.links_.clear();
}

std::string PortFolder::linkPath(int number) const {
    return folder_ + "/com" + std::to_string(number);
}

bool PortFolder::record() {
    std::string text = "velmor-line " + std::to_string(::getpid()) + "\n";
    for (const Made& made : links_)
        text += "com" + std::to_string(made.number) + " " + made.device + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pwrite(lock_, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Fail(Errno("cannot write " + folder_ + "/" + LockName));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(lock_, static_cast<off_t>(text.size())) != 0) {
        Fail(Errno("cannot write " + folder_ + "/" + LockName));
        return false;
    }
    return true;
}

bool PortFolder::Link(int number, const std::string& device) {
    // Recorded first: a line killed between the two leaves a record of a link it never made,
    // which is harmless, rather than a link of its own that no record shows.
    links_.push_back({number, device});
    if (!record()) {
        links_.pop_back();
        return false;
    }
    const std::string link = linkPath(number);
    if (::symlink(device.c_str(), link.c_str()) != 0) {
        Fail(Errno("cannot link " + link));
        links_.pop_back();
        record();
        return false;
    }
    return true;
}

void PortFolder::Release() {
    if (lock_ < 0)
        return;
    for (const Made& made : links_) {
        const std::string link = linkPath(made.number);
        if (ReadLink(link) == made.device)
            ::unlink(link.c_str());
    }
    links_.clear();
    ::unlink((folder_ + "/" + LockName).c_str());
    ::close(lock_);
    lock_ = -1;
}

} // namespace velmor::line
