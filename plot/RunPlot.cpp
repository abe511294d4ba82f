/*
 * Paints a run as one picture: a heading with counts and a legend, three bands of curves for
 * temperature, humidity and reply time, a band of trouble marks, and a clock axis below. DrawRun
 * builds a Picture, whose constructor works out the time span and gives modules their colours, and
 * its Draw lays out the bands from top to bottom. The bands share one mapping from seconds to x
 * and one list of ticks, so a moment stands at the same x in them. Painting order decides what
 * covers what, and the helpers change the painter's font, pen and brush as they go.
 */
#include "plot/RunPlot.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace velmor::plot {

QColor SeriesColour(std::size_t index) {
    // Told apart by most eyes, colour-blind ones too, and dark enough on white.
    static const QColor colours[] = {QColor(0x1f, 0x77, 0xb4), QColor(0x2c, 0xa0, 0x2c),
                                     QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b),
                                     QColor(0x17, 0xbe, 0xcf), QColor(0x7f, 0x7f, 0x7f),
                                     QColor(0xbc, 0xbd, 0x22), QColor(0xe3, 0x77, 0xc2)};
    // Wraps round after eight: index 8 has the colour of index 0 again.
    return colours[index % std::size(colours)];
}
// This and the three colours below are absent from the series table, so a trouble mark doesn't
// share a colour with a module's line.
QColor FaultColour() {
    return QColor(0xd6, 0x27, 0x28);
}
QColor NoiseColour() {
    return QColor(0xff, 0x7f, 0x0e);
}
QColor LostColour() {
    return QColor(0x6a, 0x00, 0x8a);
}
QColor NoReplyColour() {
    return QColor(0x33, 0x33, 0x33);
}

QString ClockLabel(double secondsOfDay, bool tenths) {
    // A run that goes past midnight starts again from zero: 86410 s reads "00:00:10". A negative
    // time is shown as midnight.
    const double wrapped = std::fmod(std::max(0.0, secondsOfDay), 86400.0);
    const auto whole = static_cast<long>(wrapped);
    QString text =
        QString::asprintf("%02ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    if (tenths) {
        text += QString::asprintf(
            ".%d", static_cast<int>((wrapped - static_cast<double>(whole)) * 10) % 10);
    }
    return text;
}

namespace {

// Margins in pixels. Left holds the scales and row names, Top the title and summary, Bottom the
// clock labels and the caption 48 below the last band; Gap parts the bands.
constexpr double Left = 110, Right = 40, Top = 86, Bottom = 60, Gap = 26;

// A step for about `most` divisions of `range`: 1, 2 or 5 times a power of ten.
double NiceStep(double range, int most) {
    const double raw = range / most;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw)
            return m * power;
    }
    return 10 * power;
}

// The time axis's step, in seconds: whole clock steps.
double TimeStep(double duration) {
    for (const double step :
         {0.1,   0.2,   0.5,   1.0,   2.0,    5.0,    10.0,   15.0,    30.0,    60.0,
          120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0, 10800.0, 21600.0, 43200.0}) {
        if (duration / step <= 10)
            return step;
    }
    return 86400;
}

struct Band {
    QRectF area;
    double low = 0, high = 1; // the values at its bottom and top
    double y(double value) const {
        // Subtracts from the bottom because y grows downward in Qt. `high` has to differ from
        // `low`; the defaults and the padding in series see to that.
        return area.bottom() - (value - low) / (high - low) * area.height();
    }
};

// Keeps references to the painter and the run, so both have to outlive it. The constructor's
// results, the duration and the module colours, are needed by the drawing methods.
class Picture {
public:
    Picture(QPainter& painter, QSize size, const Run& run) : p_(painter), size_(size), run_(run) {
        for (const RunEvent& event : run.Events) {
            duration_ = std::max(duration_, event.Seconds);
            // Takes just the modules that can have a point in a band, so one that was polled but
            // never answered gets no legend entry. The condition covers whatever series draws, so
            // its lookup in `modules_` finds an entry already made here.
            if (event.Address && (event.Kind == EventKind::Status || event.ReplyMs))
                modules_.emplace(*event.Address, 0);
        }
        // A run with a single record has a duration of 0, and x() divides by it.
        duration_ = std::max(duration_, 1.0);
        std::size_t index = 0;
        // The map is sorted, so colours go by address and not by who spoke first.
        for (auto& [address, colour] : modules_)
            colour = index++;
        plotLeft_ = Left;
        plotRight_ = size.width() - Right;
    }

    void Draw(const QString& title) {
        p_.fillRect(QRectF(0, 0, size_.width(), size_.height()), Qt::white);
        p_.setRenderHint(QPainter::Antialiasing);
        heading(title);
        // Four bands have three gaps between them. A picture 774 high leaves 774 - 86 - 60 - 78 =
        // 550, so a unit is 50 and the bands are 150, 150, 150 and 100.
        const double height = size_.height() - Top - Bottom - 3 * Gap;
        const double unit = height / 11; // bands of 3, 3, 3 and 2
        double y = Top;
        // Each call moves `y` below the band it returns, so the order of the calls is the order on
        // the page.
        const auto next = [&](double share) {
            const QRectF area(plotLeft_, y, plotRight_ - plotLeft_, unit * share);
            y += unit * share + Gap;
            return area;
        };
        const QRectF temperature = next(3), humidity = next(3), replies = next(3), events = next(2);
        // Comes before the curves and marks, which would otherwise have the grid lines across
        // them.
        grid({temperature, humidity, replies, events});
        series(
            temperature, "temperature °C", [](const RunEvent& e) { return e.Temperature; },
            EventKind::Status);
        series(
            humidity, "humidity %", [](const RunEvent& e) { return e.Humidity; },
            EventKind::Status);
        // Without a kind, a record of whatever kind counts if it has a reply time and an address.
        series(
            replies, "reply time ms", [](const RunEvent& e) { return e.ReplyMs; }, std::nullopt);
        eventBand(events);
        timeAxis(events);
    }

private:
    double x(double seconds) const {
        return plotLeft_ + seconds / duration_ * (plotRight_ - plotLeft_);
    }

    QFont font(double pixels, bool bold = false) const {
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPixelSize(static_cast<int>(pixels));
        f.setBold(bold);
        return f;
    }

    // `at` is on the text's baseline, and the width is measured to shift it left for right or
    // centred alignment. It leaves its font and pen set in the painter, so callers set their own
    // pen after it and not before.
    void text(const QPointF& at, const QString& what, double pixels, const QColor& colour,
              Qt::Alignment align = Qt::AlignLeft, bool bold = false) {
        p_.setFont(font(pixels, bold));
        p_.setPen(colour);
        const double width = QFontMetricsF(p_.font()).horizontalAdvance(what);
        double left = at.x();
        if (align & Qt::AlignRight) {
            left -= width;
        } else if (align & Qt::AlignHCenter) {
            left -= width / 2;
        }
        p_.drawText(QPointF(left, at.y()), what);
    }

    // Counts troubles over the whole run, with or without an address, and then fills the legend
    // from the right edge toward the summary.
    void heading(const QString& title) {
        text(QPointF(Left, 34), title, 24, Qt::black, Qt::AlignLeft, true);
        std::size_t faults = 0, noise = 0, lost = 0, unanswered = 0;
        for (const RunEvent& e : run_.Events) {
            faults += e.Kind == EventKind::Fault;
            noise += e.Kind == EventKind::Noise;
            lost += e.Kind == EventKind::Lost;
            unanswered += e.Kind == EventKind::NoReply;
        }
        const QString summary =
            QStringLiteral("from %1 for %2 s:  records %3  faults %4  noise %5  lost %6  "
                           "no reply %7")
                .arg(QString::fromStdString(run_.Start))
                .arg(duration_, 0, 'f', 1)
                .arg(run_.Events.size())
                .arg(faults)
                .arg(noise)
                .arg(lost)
                .arg(unanswered);
        text(QPointF(Left, 60), summary, 15, QColor(0x44, 0x44, 0x44));
        // The legend: one entry a module, at the right, as many as there is room for beside the
        // summary (the colours repeat after eight modules anyway); the rest are counted.
        p_.setFont(font(15));
        const QFontMetricsF metrics(p_.font());
        // The x where the summary ends, with 40 pixels of air; legend entries are tested against
        // it.
        const double room = Left + metrics.horizontalAdvance(summary) + 40;
        double right = plotRight_;
        std::size_t left = modules_.size();
        // Goes from the highest address down while moving left, so the entries read in rising
        // order from left to right.
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
            const QString name = QString::asprintf("module %02X", it->first);
            const double width = metrics.horizontalAdvance(name);
            const QString more = QStringLiteral("and %1 more").arg(left - 1);
            // The space asked for includes the "and N more" that might have to follow this entry,
            // so that the count still fits if the next one doesn't.
            if (left > 1 && right - width - 56 - metrics.horizontalAdvance(more) < room) {
                text(QPointF(right, 60), QStringLiteral("and %1 more").arg(left), 15, Qt::black,
                     Qt::AlignRight);
                break;
            }
            text(QPointF(right - width, 60), name, 15, Qt::black);
            p_.setPen(QPen(SeriesColour(it->second), 3));
            p_.drawLine(QPointF(right - width - 34, 55), QPointF(right - width - 8, 55));
            // Of the 56 pixels, 34 are for the colour line beside the name and 22 part it from the
            // next entry.
            right -= width + 56;
            --left;
        }
    }

    // The time axis's ticks, in seconds since the start: at whole steps of the clock.
    std::vector<double> ticks() const {
        const double step = TimeStep(duration_);
        std::vector<double> at;
        // The first whole clock step at or after the start. From 12:00:02.101 with a step of 10 s:
        // 43210 - 43202.101 = 7.899, labelled 12:00:10. The 1e-9 keeps rounding from dropping a
        // tick that falls exactly on the start or the end.
        for (double t = std::ceil(run_.StartOfDay / step - 1e-9) * step - run_.StartOfDay;
             t <= duration_ + 1e-9; t += step)
            at.push_back(t);
        return at;
    }

    // Vertical lines at each tick of the time axis, across every band.
    void grid(const std::vector<QRectF>& bands) {
        p_.setPen(QPen(QColor(0xe4, 0xe4, 0xe4), 1));
        for (const double t : ticks()) {
            for (const QRectF& band : bands)
                p_.drawLine(QPointF(x(t), band.top()), QPointF(x(t), band.bottom()));
        }
    }

    // The band's name in its top left corner, over what is drawn there.
    void name(const QRectF& area, const QString& what) {
        p_.setFont(font(15, true));
        const double width = QFontMetricsF(p_.font()).horizontalAdvance(what);
        p_.fillRect(QRectF(area.left() + 1, area.top() + 1, width + 14, 24), Qt::white);
        text(QPointF(area.left() + 8, area.top() + 18), what, 15, Qt::black, Qt::AlignLeft, true);
    }

    // One line a module through the values `of` its records (of `kind`, or every record that
    // has one), with the band's scale at the left.
    void series(const QRectF& area, const QString& title,
                const std::function<std::optional<double>(const RunEvent&)>& of,
                std::optional<EventKind> kind) {
        std::map<int, QPolygonF> lines;
        std::optional<double> low, high;
        for (const RunEvent& e : run_.Events) {
            const std::optional<double> value = of(e);
            if (!value || !e.Address || (kind && e.Kind != *kind))
                continue;
            low = std::min(low.value_or(*value), *value);
            high = std::max(high.value_or(*value), *value);
        }
        Band band{area};
        if (low) {
            // Room of 8 % above and below, but at least 0.5. With a constant 21.0 the band runs
            // from 20.5 to 21.5 and not over an empty range, which Band::y would divide by.
            const double pad = std::max((*high - *low) * 0.08, 0.5);
            band.low = *low - pad;
            band.high = *high + pad;
            // Padding alone doesn't take the scale below zero: readings from 0.2 up start at 0,
            // while a real negative value keeps its room.
            if (band.low < 0 && *low >= 0)
                band.low = 0;
        }
        // The scale.
        const double step = NiceStep(band.high - band.low, 6);
        // Begins at the first multiple of the step inside the band. The empty band's 0 to 1 has a
        // step of 0.2.
        for (double v = std::ceil(band.low / step) * step; v <= band.high; v += step) {
            p_.setPen(QPen(QColor(0xec, 0xec, 0xec), 1));
            p_.drawLine(QPointF(area.left(), band.y(v)), QPointF(area.right(), band.y(v)));
            text(QPointF(area.left() - 8, band.y(v) + 5), QString::number(v, 'g', 6), 13,
                 QColor(0x44, 0x44, 0x44), Qt::AlignRight);
        }
        for (const RunEvent& e : run_.Events) {
            const std::optional<double> value = of(e);
            // Has to select the same records as the first pass. Points join in file order, so a
            // module's line follows its records.
            if (value && e.Address && (!kind || e.Kind == *kind))
                lines[*e.Address].append(QPointF(x(e.Seconds), band.y(*value)));
        }
        if (lines.empty()) {
            text(area.center(), QStringLiteral("none"), 15, QColor(0x88, 0x88, 0x88),
                 Qt::AlignHCenter);
        }
        // The clip reaches 4 pixels beyond the band so that strokes and dots at its edge aren't
        // cut in half. It has to be undone before the next band, hence save and restore.
        p_.save();
        p_.setClipRect(area.adjusted(-4, -4, 4, 4));
        for (const auto& [address, line] : lines) {
            const QColor colour = SeriesColour(modules_[address]);
            p_.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p_.setBrush(Qt::NoBrush);
            p_.drawPolyline(line);
            // A polyline of one point draws nothing, so a module with a single value gets a dot.
            if (line.size() == 1) {
                p_.setPen(Qt::NoPen);
                p_.setBrush(colour);
                p_.drawEllipse(line.front(), 4, 4);
            }
        }
        p_.restore();
        p_.setPen(QPen(Qt::black, 1));
        p_.setBrush(Qt::NoBrush);
        // Drawn after the curves, so the frame stays whole where they touch it.
        p_.drawRect(area);
        name(area, title);
    }

    // A row for each kind of trouble, a mark at each event.
    void eventBand(const QRectF& area) {
        struct Row {
            EventKind kind;
            const char* name;
            QColor colour;
        };
        const Row rows[] = {{EventKind::Fault, "faults", FaultColour()},
                            {EventKind::Noise, "noise", NoiseColour()},
                            {EventKind::Lost, "lost", LostColour()},
                            {EventKind::NoReply, "no reply", NoReplyColour()}};
        p_.setPen(QPen(Qt::black, 1));
        p_.setBrush(Qt::NoBrush);
        p_.drawRect(area);
        const double rowHeight = area.height() / std::size(rows);
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            // The middle of the row: in a band 100 high the rows are 25 each, and the first one's
            // marks sit 12.5 below the top.
            const double middle = area.top() + rowHeight * (static_cast<double>(i) + 0.5);
            text(QPointF(area.left() - 8, middle + 5), QString::fromUtf8(rows[i].name), 13,
                 Qt::black, Qt::AlignRight);
            // Has to follow the row's label, as text() sets a pen that would outline the marks.
            p_.setPen(Qt::NoPen);
            p_.setBrush(rows[i].colour);
            // At a third of the row's height a mark fills two thirds of it at most, so the marks
            // of neighbouring rows don't touch in a low picture.
            const double r = std::min(7.0, rowHeight / 3);
            for (const RunEvent& e : run_.Events) {
                if (e.Kind != rows[i].kind)
                    continue;
                const double at = x(e.Seconds);
                p_.drawPolygon(mark(rows[i].kind, QPointF(at, middle), r));
            }
        }
    }

    // A fault a triangle, noise a square, a loss a diamond, no reply a triangle upside down.
    static QPolygonF mark(EventKind kind, QPointF c, double r) {
        switch (kind) {
        case EventKind::Fault:
            return QPolygonF({c + QPointF(0, -r), c + QPointF(r, r), c + QPointF(-r, r)});
        case EventKind::Noise:
            return QPolygonF(QRectF(c.x() - r * 0.8, c.y() - r * 0.8, r * 1.6, r * 1.6));
        case EventKind::Lost:
            return QPolygonF(
                {c + QPointF(0, -r), c + QPointF(r, 0), c + QPointF(0, r), c + QPointF(-r, 0)});
        default:
            return QPolygonF({c + QPointF(-r, -r), c + QPointF(r, -r), c + QPointF(0, r)});
        }
    }

    void timeAxis(const QRectF& last) {
        // Tenths appear when the step is below a second, which TimeStep chooses for runs of up to
        // 5 s; without them neighbouring labels would read the same.
        const bool tenths = TimeStep(duration_) < 1;
        for (const double t : ticks()) {
            p_.setPen(QPen(Qt::black, 1));
            p_.drawLine(QPointF(x(t), last.bottom()), QPointF(x(t), last.bottom() + 6));
            // Ticks are seconds since the start, so the start's time of day is added back. The sum
            // may pass 86400, which ClockLabel wraps.
            text(QPointF(x(t), last.bottom() + 24), ClockLabel(run_.StartOfDay + t, tenths), 13,
                 Qt::black, Qt::AlignHCenter);
        }
        text(QPointF(plotRight_, last.bottom() + 48), QStringLiteral("time of day"), 13,
             QColor(0x44, 0x44, 0x44), Qt::AlignRight);
    }

    QPainter& p_;
    QSize size_;
    const Run& run_;
    double duration_ = 0;
    double plotLeft_ = 0, plotRight_ = 0;
    std::map<int, std::size_t> modules_; // address, colour index
};

} // namespace

// The Picture lives just for this call, so nothing refers to the run afterwards. The painter has
// to be active already, and it comes back with its font, pen, brush and antialiasing hint changed.
void DrawRun(QPainter& painter, QSize size, const Run& run, const QString& title) {
    Picture(painter, size, run).Draw(title);
}

} // namespace velmor::plot
