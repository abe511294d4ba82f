// A text from outside (an argument, a file's contents, a link, a process's name) made safe to
// print in a message of one line on a terminal: control characters (C0, DEL, C1) and bytes that
// are not UTF-8 are written as \xNN, so that nothing can end the line or drive the terminal
// (escape codes); everything else, Cyrillic included, is kept as it is. What it gives is
// printable already, so a message made of printable parts is printable again unchanged.
#pragma once

#include <string>

namespace velmor::line {

std::string Printable(const std::string& text);

} // namespace velmor::line
