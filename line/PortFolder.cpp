#include "line/PortFolder.h"

#include "line/LineSupport.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor::line {

namespace {

// What a lock file says: "velmor-line 4711", then one "com1 /dev/pts/3" a link.
struct Record {
    std::string pid; // digits only, or empty
    std::map<int, std::string> links;
};

bool Digits(const std::string& text) {
    return !text.empty() && text.size() <= 10 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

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
            // Anything else there is not a line's: it is not shown.
            record.pid = Digits(value) ? value : std::string();
        } else if (const std::optional<int> number = ComNumber(key); number && !value.empty()) {
            record.links[*number] = value;
        }
    }
    return record;
}

const char* const Remedy = "; remove it or give another port folder";

// The folder, made when missing, opened without following a link and checked to be the
// caller's alone; -1 (said) when it cannot be used.
int OpenFolder(const std::string& folder) {
    for (std::size_t at = 1; at < folder.size(); ++at) {
        if (folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            Fail(Errno("cannot make " + part));
            return -1;
        }
    }
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        Fail(Errno("cannot make " + folder));
        return -1;
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (dir < 0) {
        const int error = errno;
        if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            Fail(folder + " is a link; give the port folder itself");
        } else if (error == ENOTDIR && ::lstat(folder.c_str(), &status) == 0) {
            Fail(folder + " is not a folder: it is " + KindText(status.st_mode));
        } else {
            errno = error;
            Fail(Errno("cannot open the port folder " + folder));
        }
        return -1;
    }
    std::string refusal;
    if (::fstat(dir, &status) != 0) {
        refusal = Errno("cannot look at " + folder);
    } else if (status.st_uid != ::geteuid()) {
        refusal = folder + " belongs to another user (uid " + std::to_string(status.st_uid) +
                  "); a port folder must be your own";
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        refusal = folder +
                  ((status.st_mode & S_ISVTX) != 0 ? " is a shared folder others can write"
                                                   : " can be written by others") +
                  " (mode " + mode + "); a port folder must be writable by its owner alone";
    }
    if (!refusal.empty()) {
        Fail(refusal);
        ::close(dir);
        return -1;
    }
    return dir;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why what stands at the lock's name cannot be this line's lock file, if it cannot. One that
// a line ending meanwhile has removed (no link left) is judged once it is locked.
std::optional<std::string> LockFault(const std::string& lockPath, const struct stat& status) {
    if (!S_ISREG(status.st_mode))
        return lockPath + " is " + KindText(status.st_mode) + ", not a lock file" + Remedy;
    if (status.st_uid != ::geteuid()) {
        return lockPath + " belongs to another user (uid " + std::to_string(status.st_uid) + ")" +
               Remedy;
    }
    if (status.st_nlink > 1) {
        return lockPath + " has other names too (" + std::to_string(status.st_nlink) +
               " links), so it may be any file" + Remedy;
    }
    return std::nullopt;
}

// The lock's name still leads to the file open as `lock`.
bool NamesLock(int dir, int lock) {
    struct stat held {};
    struct stat named {};
    return ::fstat(lock, &held) == 0 &&
           ::fstatat(dir, PortFolder::LockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameFile(held, named);
}

void RemoveLock(int dir, int lock) {
    if (NamesLock(dir, lock))
        ::unlinkat(dir, PortFolder::LockName, 0);
}

std::string LinkName(int number) {
    return "com" + std::to_string(number);
}

// The lock taken in the folder open as `dir`: its descriptor, or -1 (said).
int TakeLock(const std::string& folder, int dir) {
    const std::string lockPath = folder + "/" + PortFolder::LockName;
    // A line that ends removes the lock file while it still holds it; a file locked after
    // that is no longer the one the name leads to, and the name is opened again.
    for (int attempt = 0;; ++attempt) {
        struct stat status {};
        // What stands there is looked at before it is opened: a device is never opened.
        if (::fstatat(dir, PortFolder::LockName, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            if (const std::optional<std::string> fault = LockFault(lockPath, status)) {
                Fail(*fault);
                return -1;
            }
        }
        const int fd =
            ::openat(dir, PortFolder::LockName,
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0) {
            Fail(Errno("cannot open " + lockPath));
            return -1;
        }
        std::optional<std::string> fault;
        if (::fstat(fd, &status) != 0) {
            fault = Errno("cannot look at " + lockPath);
        } else if (status.st_nlink > 0) {
            fault = LockFault(lockPath, status);
        }
        if (fault) {
            Fail(*fault);
            ::close(fd);
            return -1;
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
            return -1;
        }
        if (NamesLock(dir, fd)) {
            // Held, and still the named file: judged once more, as it stands now.
            if (::fstat(fd, &status) == 0 && !(fault = LockFault(lockPath, status)))
                return fd;
            Fail(fault ? *fault : Errno("cannot look at " + lockPath));
            ::close(fd);
            return -1;
        }
        ::close(fd);
        if (attempt == 20) {
            Fail(lockPath + " keeps being replaced; is another velmor-line starting there?");
            return -1;
        }
    }
}

} // namespace

std::optional<PortFolder> PortFolder::Claim(const std::string& folder, int links) {
    const int dir = OpenFolder(folder);
    if (dir < 0)
        return std::nullopt;
    const int fd = TakeLock(folder, dir);
    if (fd < 0) {
        ::close(dir);
        return std::nullopt;
    }

    // The lock is ours, so whoever wrote the record is gone: its links go, and nothing else.
    const Record dead = ReadRecord(fd);
    std::vector<std::string> stale;
    std::string refusal;
    for (int number = 1; number <= links && refusal.empty(); ++number) {
        const std::string name = LinkName(number);
        const std::string link = folder + "/" + name;
        struct stat status {};
        if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                refusal = Errno("cannot look at " + link);
            continue;
        }
        const auto recorded = dead.links.find(number);
        if (S_ISLNK(status.st_mode)) {
            const std::string target = ReadLinkAt(dir, name);
            struct stat device {};
            // Stale: recorded by a line that has ended, or a link to a pseudo-terminal gone.
            if ((recorded != dead.links.end() && recorded->second == target) ||
                (target.rfind("/dev/pts/", 0) == 0 &&
                 ::fstatat(dir, name.c_str(), &device, 0) != 0)) {
                stale.push_back(name);
            } else {
                refusal = link + " exists already and is not this line's (a link to " +
                          Printable(target) + ")" + Remedy;
            }
        } else {
            refusal = link + " exists already and is not this line's (" + KindText(status.st_mode) +
                      ")" + Remedy;
        }
    }
    for (const std::string& name : stale) {
        if (refusal.empty() && ::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            refusal =
                Errno("cannot remove " + folder + "/" + name + ", left by a line that has ended");
        }
    }
    if (!refusal.empty()) {
        Fail(refusal);
        // A record of a dead line's links stays for the next start; an empty file goes.
        if (dead.links.empty() && dead.pid.empty())
            RemoveLock(dir, fd);
        ::close(fd);
        ::close(dir);
        return std::nullopt;
    }
    PortFolder claimed(folder, dir, fd);
    if (!claimed.record())
        return std::nullopt;
    return claimed;
}

PortFolder::~PortFolder() {
    Release();
}

PortFolder::PortFolder(PortFolder&& other) noexcept
    : folder_(std::move(other.folder_)), dir_(other.dir_), lock_(other.lock_),
      links_(std::move(other.links_)) {
    other.dir_ = -1;
    other.lock_ = -1;
    other.links_.clear();
}

bool PortFolder::record() {
    std::string text = "velmor-line " + std::to_string(::getpid()) + "\n";
    for (const Made& made : links_)
        text += LinkName(made.number) + " " + made.device + "\n";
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
    if (::symlinkat(device.c_str(), dir_, LinkName(number).c_str()) != 0) {
        Fail(Errno("cannot link " + folder_ + "/" + LinkName(number)));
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
        const std::string name = LinkName(made.number);
        if (ReadLinkAt(dir_, name) == made.device)
            ::unlinkat(dir_, name.c_str(), 0);
    }
    links_.clear();
    RemoveLock(dir_, lock_);
    ::close(lock_);
    ::close(dir_);
    lock_ = -1;
    dir_ = -1;
}

} // namespace velmor::line
