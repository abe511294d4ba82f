// The picture of a run: everything on one time axis (the clock times of the file), in bands
// from the top: each module's temperature, its humidity, each reply's time, and a band of
// events with a row each for faults, noise, bytes lost and requests left without a reply. A
// module is a colour of its own, the same in every band, named in the legend by its address.
// Readings and reply times are lines through every record, with a dot at each record of a
// module heard only once; events are marks at their time.
//
// Drawn with QPainter alone, so the same drawing goes to an SVG (QSvgGenerator) and to a PNG
// (QImage). The colours are named here so that a test can tell the parts of the picture apart.
#pragma once

#include "plot/RunLog.h"

#include <QColor>
#include <QSize>
#include <QString>

#include <cstddef>

class QPainter;

namespace velmor::plot {

// The colour of the `index`-th module of the run, by address from the lowest.
QColor SeriesColour(std::size_t index);
QColor FaultColour();
QColor NoiseColour();
QColor LostColour();
QColor NoReplyColour();

// The picture's size in pixels (SVG user units).
inline constexpr QSize PictureSize{1600, 1000};

// Draws `run` on `painter`, over the whole of `size`.
void DrawRun(QPainter& painter, QSize size, const Run& run, const QString& title);

// "12:00:02" for a time of day in seconds (wrapping at midnight); with `tenths`, "12:00:02.5".
QString ClockLabel(double secondsOfDay, bool tenths);

} // namespace velmor::plot
