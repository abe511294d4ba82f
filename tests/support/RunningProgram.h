// A program the test runs beside the windows it drives in this process (velmor-line as a line
// or as a played bus): its standard output is gathered a line at a time while the event loop
// turns, so that the windows go on talking over the line while the test waits for what the
// program prints. The program is ended when this goes.
#pragma once

#include "platform/posix/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

class RunningProgram {
public:
    RunningProgram(const std::string& program, const std::vector<std::string>& args,
                   const posix::ChildProcess::Environment& environment = {})
        : child_(program, args, environment, posix::ChildProcess::Stderr::Pipe) {}

    // The first line from index `from` on that holds `text`, waited for with the event loop
    // turning: its index, or nothing when the deadline came first.
    std::optional<std::size_t> WaitForLine(const std::string& text,
                                           std::chrono::milliseconds within = 15s,
                                           std::size_t from = 0) {
        std::optional<std::size_t> found;
        WaitUntil(
            [&] {
                gather();
                for (std::size_t i = from; i < lines_.size(); ++i)
                    if (lines_[i].find(text) != std::string::npos)
                        return (found = i).has_value();
                return false;
            },
            within);
        return found;
    }
    // Every line printed so far.
    const std::vector<std::string>& Lines() {
        gather();
        return lines_;
    }
    std::string Printed() {
        std::string all;
        for (const std::string& line : Lines())
            all += line + "\n";
        child_.Err().ReadToEnd(0ms);
        return all + child_.Err().Rest();
    }

private:
    void gather() {
        while (std::optional<std::string> line = child_.Out().Next(0ms))
            lines_.push_back(*line);
    }

    posix::ChildProcess child_;
    std::vector<std::string> lines_;
};

} // namespace velmor::testing
