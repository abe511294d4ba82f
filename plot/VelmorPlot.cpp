// velmor-plot: the picture of a run from what velmor-line wrote (--log or --csv), as SVG and as
// PNG (RunPlot.h draws it, RunLog.h reads it). It never shows a window: it paints on the
// offscreen platform, so it runs the same with a display, without one, and over ssh.
//
// An output file is written whole or not at all (QSaveFile), and only where a regular file or
// nothing stands: a link, a FIFO or a device in its place is refused, as velmor-line refuses
// them for its log.
#include "plot/RunLog.h"
#include "plot/RunPlot.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

using namespace velmor::plot;

namespace {

const char* const Usage =
    "usage: velmor-plot INPUT [--svg OUT.svg] [--png OUT.png] [--title TEXT]\n"
    "       velmor-plot --help | --version\n"
    "Draws a run of velmor-line from its log (--log FILE) or its csv (--csv FILE): each\n"
    "module's temperature and humidity, every reply's time, and the faults, noise, bytes\n"
    "lost and requests without a reply, on one time axis. Give --svg, --png or both.\n"
    "  --svg FILE     writes the picture as SVG\n"
    "  --png FILE     writes the picture as PNG, 1600 x 1000 pixels\n"
    "  --title TEXT   the picture's title (the input's file name)\n"
    "Exit status: 0 when written; 1 when the input cannot be read or is no log or csv of\n"
    "velmor-line, or an output cannot be written; 2 for a wrong argument.\n";

void Say(const std::string& what) {
    std::fprintf(stderr, "velmor-plot: %s\n", what.c_str());
}

struct Arguments {
    std::string Input;
    std::string Svg;
    std::string Png;
    std::optional<std::string> Title;
    bool Help = false;
    bool Version = false;
};

// The command line, or nothing with `error` naming what is wrong.
std::optional<Arguments> Parse(const std::vector<std::string>& args, std::string& error) {
    Arguments into;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (name == "--help" || name == "-h") {
            into.Help = true;
            return into;
        }
        if (name == "--version") {
            into.Version = true;
            return into;
        }
        if (name.rfind("--", 0) == 0 && name.find('=') != std::string::npos) {
            value = name.substr(name.find('=') + 1);
            name = name.substr(0, name.find('='));
        }
        std::string* target = name == "--svg" ? &into.Svg : name == "--png" ? &into.Png : nullptr;
        if (target || name == "--title") {
            if (!value) {
                if (i + 1 == args.size()) {
                    error = name + " wants a value";
                    return std::nullopt;
                }
                value = args[++i];
            }
            if (target && value->empty()) {
                error = "give the file after " + name;
                return std::nullopt;
            }
            if ((target && !target->empty()) || (!target && into.Title)) {
                error = name + " is given twice";
                return std::nullopt;
            }
            if (target) {
                *target = *value;
            } else {
                into.Title = *value;
            }
        } else if (name.size() > 1 && name[0] == '-') {
            error = "unknown option " + args[i];
            return std::nullopt;
        } else if (!into.Input.empty()) {
            error = "one input only: " + into.Input + " and " + args[i];
            return std::nullopt;
        } else {
            into.Input = name;
        }
    }
    if (into.Input.empty()) {
        error = "give the log or csv to draw";
        return std::nullopt;
    }
    if (into.Svg.empty() && into.Png.empty()) {
        error = "give --svg FILE, --png FILE or both";
        return std::nullopt;
    }
    return into;
}

// Why `path` may not be used, or nothing when a regular file or nothing stands there: an output
// is looked at itself (a link is refused), the input through its links.
std::optional<std::string> Refused(const std::string& path, bool output) {
    struct stat status {};
    if ((output ? ::lstat(path.c_str(), &status) : ::stat(path.c_str(), &status)) != 0 ||
        S_ISREG(status.st_mode))
        return std::nullopt;
    const char* kind = S_ISLNK(status.st_mode)    ? "a link"
                       : S_ISDIR(status.st_mode)  ? "a folder"
                       : S_ISFIFO(status.st_mode) ? "a FIFO"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                                                  : "a device";
    return std::string("it is ") + kind + ", not a regular file";
}

// Writes `path` whole through `write`, or says why not.
bool Written(const std::string& path, const std::function<bool(QSaveFile&)>& write) {
    if (const std::optional<std::string> why = Refused(path, true)) {
        Say("cannot write " + path + ": " + *why);
        return false;
    }
    QSaveFile file(QString::fromLocal8Bit(path.c_str()));
    if (!file.open(QIODevice::WriteOnly) || !write(file) || !file.commit()) {
        Say("cannot write " + path + ": " + file.errorString().toStdString());
        return false;
    }
    return true;
}

void QuietAboutRuntimeFolder(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    if (message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    std::fprintf(stderr, "%s\n",
                 qFormatLogMessage(type, context, message).toLocal8Bit().constData());
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<Arguments> arguments =
        Parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!arguments) {
        Say(error);
        std::fputs(Usage, stderr);
        return 2;
    }
    if (arguments->Help) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (arguments->Version) {
        std::puts("velmor-plot " VELMOR_VERSION);
        return 0;
    }

    // A FIFO would hold the reading up for ever, a device is not for reading whole.
    if (const std::optional<std::string> why = Refused(arguments->Input, false)) {
        Say("cannot read " + arguments->Input + ": " + *why);
        return 1;
    }
    std::ifstream in(arguments->Input, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        Say("cannot read " + arguments->Input + ": " + std::generic_category().message(errno));
        return 1;
    }
    const std::optional<Run> run = ReadRun(text.str(), error);
    if (!run) {
        Say(arguments->Input + " is no log or csv of velmor-line: " + error);
        return 1;
    }
    if (run->Strange > 0) {
        Say(arguments->Input + ": passed over " + std::to_string(run->Strange) +
            (run->Strange == 1 ? " line" : " lines") +
            " that velmor-line did not write, from line " + std::to_string(run->FirstStrange));
    }

    // The picture is painted off any screen: the same with a display or without one. The
    // platform asks where a session's runtime files go, which painting never needs: its
    // warning when there is no such folder (as under cron or su) is no news to the user.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(QuietAboutRuntimeFolder);
    QGuiApplication application(argc, argv);
    const QString title = QString::fromStdString(arguments->Title.value_or(
        "velmor run: " + arguments->Input.substr(arguments->Input.find_last_of('/') + 1)));

    bool ok = true;
    if (!arguments->Svg.empty()) {
        ok &= Written(arguments->Svg, [&](QSaveFile& file) {
            QSvgGenerator svg;
            svg.setOutputDevice(&file);
            svg.setSize(PictureSize);
            svg.setViewBox(QRect(QPoint(0, 0), PictureSize));
            svg.setTitle(title.toHtmlEscaped()); // the generator writes it as it is given
            svg.setDescription(QStringLiteral("velmor-plot " VELMOR_VERSION));
            QPainter painter;
            if (!painter.begin(&svg))
                return false;
            DrawRun(painter, PictureSize, *run, title);
            return painter.end();
        });
    }
    if (!arguments->Png.empty()) {
        ok &= Written(arguments->Png, [&](QSaveFile& file) {
            QImage image(PictureSize, QImage::Format_RGB32);
            QPainter painter(&image);
            DrawRun(painter, PictureSize, *run, title);
            painter.end();
            return image.save(&file, "PNG");
        });
    }
    return ok ? 0 : 1;
}
