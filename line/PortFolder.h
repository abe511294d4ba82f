// The relay's hold on its port folder. A line that dies without its ending (SIGKILL, a crash,
// a power cut) leaves its links behind, and the kernel hands the freed pseudo-terminal numbers
// out again at once: a link left that way may name a device that another program now uses.
// So the line owns its links verifiably, through a file in the folder, `.velmor-line.lock`:
//
// - The line holds an flock() on it for its whole life. A second line cannot take it and is
//   refused while the first one lives; once a line is dead, whatever way it died, the kernel
//   has let go of its lock.
// - In it the line records its process id and, before making each link, the link and the
//   device it names ("com1 /dev/pts/3"). A line that takes the lock thus knows which links
//   a dead predecessor made, and replaces exactly those (while they still name what was
//   recorded), whatever they point at now. Anything else in the place of a link of ours is
//   the user's and is left alone: the line refuses to start, saying so. A dangling link into
//   /dev/pts is taken for a line's from before such records.
//
// The line often runs as root in folders other users can write, so it works on the folder
// through a descriptor alone: DIR is opened without following a link, and refused unless it
// belongs to the caller and no one else can write it (a shared folder, sticky or not, is no
// port folder); from then on every name in it is reached through that descriptor (openat,
// fstatat, readlinkat, symlinkat, unlinkat), so a DIR renamed or replaced meanwhile changes
// nothing of what the line touches, its ending included. The lock file must be a regular file
// of the caller's with one link (another name for it could be any file of anyone's); the
// process id read from it is shown only when it is digits, and nothing else read there or
// from the folder's links reaches a terminal unescaped.
//
// Nothing is touched before the lock is held. At the end the line removes its links (those
// that still name its devices) and then the lock file, still holding its lock; a line that
// opened the file meanwhile finds, once it holds the lock, that the name no longer leads to
// the file it locked, and starts over.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmor::line {

class PortFolder {
public:
    // Makes the folder when missing, takes its lock and clears the links of a dead line, for
    // links com1 ... comN with N = `links`. Nothing (said on standard error) when the folder
    // cannot be made, opened or locked, is a link, is not the caller's alone, is held by a
    // live line, or holds something not ours.
    static std::optional<PortFolder> Claim(const std::string& folder, int links);
    ~PortFolder();
    PortFolder(PortFolder&& other) noexcept;
    PortFolder& operator=(PortFolder&&) = delete;
    PortFolder(const PortFolder&) = delete;
    PortFolder& operator=(const PortFolder&) = delete;

    // Records and makes the link comN to `device`; false (said) when it cannot.
    bool Link(int number, const std::string& device);
    // Removes the links made here that still name their devices, then the lock file.
    void Release();

    static constexpr const char* LockName = ".velmor-line.lock";

private:
    struct Made {
        int number;
        std::string device;
    };
    PortFolder(std::string folder, int dir, int lock)
        : folder_(std::move(folder)), dir_(dir), lock_(lock) {}
    bool record();

    std::string folder_; // as given, for messages
    int dir_ = -1;
    int lock_ = -1;
    std::vector<Made> links_;
};

} // namespace velmor::line
