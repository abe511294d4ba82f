#include "platform/widgets/Application.h"

#include "platform/serial/ErrorPath.h"
#include "platform/serial/TAfComPort.h"
#include "platform/widgets/ErrorBox.h"
#include "platform/widgets/IconImage.h"
#ifdef Q_OS_WIN
#include "platform/widgets/WindowsDesktop.h"
#endif

#include <QByteArray>
#include <QCursor>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QTranslator>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace velmor {

namespace {

// What the display check holds while the application object is made.
struct HeldMessage {
    QtMsgType type;
    QByteArray file, function, category;
    int line;
    QString text;
};
struct DisplayCheckState {
    std::mutex mutex;
    std::string program;
    QtMessageHandler previous = nullptr;
    std::vector<HeldMessage> messages;
};
DisplayCheckState& CheckState() {
    static DisplayCheckState state;
    return state;
}

[[noreturn]] void NoDisplay(const std::string& program) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string why;
    if (display && *display) {
        why = std::string("DISPLAY=") + display + " does not answer";
    } else if (wayland && *wayland) {
        why = std::string("WAYLAND_DISPLAY=") + wayland + " does not answer";
    } else {
        why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    }
    std::fprintf(stderr, "%s: needs a graphical display, and %s\n", program.c_str(), why.c_str());
    std::fflush(stderr);
    // Qt is half made and its own fatal path would abort: leave at once, without running the
    // exit handlers of a process that never started.
    std::_Exit(1);
}

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    DisplayCheckState& state = CheckState();
    if (type == QtFatalMsg)
        NoDisplay(state.program);
    const std::lock_guard lock(state.mutex);
    state.messages.push_back(
        {type, context.file, context.function, context.category, context.line, text});
}

// Each program carries its icon as a resource of its own, under the same names in both, in
// the sizes that X11 hands to taskbars (Qt leaves out larger ones).
QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128}) {
        const QImage image = ReadPngImage(QStringLiteral(":/velmor/icon/%1.png").arg(size));
        if (!image.isNull())
            icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

// Qt's own catalogue of its texts for the system's language: the standard buttons of the error
// box read as the desktop does. Where no catalogue matches, Qt's English texts stay. Linux has
// them where Qt keeps its translations; the Windows build ships them in a folder beside the
// programs.
void LoadQtTranslation(QCoreApplication& application) {
#ifdef Q_OS_WIN
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
#else
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#endif
    auto* translator = new QTranslator(&application);
    if (translator->load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                         folder)) {
        QCoreApplication::installTranslator(translator);
    } else {
        delete translator;
    }
}

QPointer<QWidget>& MainWindowHeld() {
    static QPointer<QWidget> window;
    return window;
}

constexpr char OffsetVariable[] = "VELMOR_WINDOW_OFFSET";
// X11 keeps window coordinates in 16 signed bits.
constexpr int LargestOffset = 32767;

std::optional<int> ParseCoordinate(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > LargestOffset)
            return std::nullopt;
    }
    return negative ? -value : value;
}

// The value as it can be shown on one line: control characters, quotes and backslashes as
// \xNN, and no more than the first 40 bytes.
std::string Printable(const QByteArray& value) {
    std::string shown;
    for (char c : value.left(40)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    if (value.size() > 40)
        shown += "...";
    return shown;
}

QPoint OffsetFromEnvironment() {
    const QByteArray value = qgetenv(OffsetVariable);
    if (value.isEmpty())
        return {};
    if (const auto offset = ParseWindowOffset(std::string_view(value.constData(), value.size())))
        return *offset;
    std::fprintf(stderr,
                 "%s: ignoring %s=\"%s\": it is not \"dx,dy\", two whole numbers of pixels; the "
                 "window is shown centred\n",
                 qPrintable(QCoreApplication::applicationName()), OffsetVariable,
                 Printable(value).c_str());
    return {};
}

const QString& LayoutFamily() {
    static const QString family = QStringLiteral("MS Sans Serif");
    return family;
}

// The family the layouts' font is drawn in (DrawLayoutFont): the list of families is read as it
// is, where hasFamily() would ask fontconfig for the aliases of each name.
QString FindDrawnFamily() {
    QStringList wanted{LayoutFamily()};
    wanted << QFont::substitutes(LayoutFamily());
    const QStringList families = QFontDatabase::families();
    for (const QString& family : wanted) {
        for (const QString& known : families) {
            if (known.compare(family, Qt::CaseInsensitive) == 0)
                return known; // as the database spells it: substitutes come in lower case
        }
    }
    return LayoutFamily();
}

// Found once: the system's fonts are read once by Qt as well.
const QString& DrawnFamily() {
    static const QString drawn = FindDrawnFamily();
    return drawn;
}

// The icon waits for the main window's first frame: decoding it costs about 2 ms that the
// window need not wait for, and a window manager takes it up whenever it is set.
class IconAfterFirstFrame : public QObject {
public:
    explicit IconAfterFirstFrame(QWidget& window) : QObject(&window) {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                const QIcon icon = ProgramIcon();
                if (!icon.isNull())
                    QApplication::setWindowIcon(icon);
                deleteLater();
            });
        }
        return false;
    }
};

} // namespace

void InitialiseApplication(QApplication& application) {
    // The stored layouts name "MS Sans Serif"; where it is missing, the sans fonts nearest to
    // its metrics, narrowest first, so that captions fit the controls they were laid out for.
    // The application's font names the one found (DrawnFamily), so that no window, popup or
    // tooltip asks Qt for a family the system lacks; reading the system's fonts for it costs
    // nothing more, as the first caption measured reads them anyway.
    QFont::insertSubstitutions(
        LayoutFamily(), {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                         QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
    // The captions are Latin and Cyrillic, which need no shaping: their glyphs are looked up and
    // set side by side, as the system the layouts come from sets them. Scripts that do need
    // shaping are shaped all the same. Shaping every caption twice, to measure it and to draw
    // it, cost a window a twentieth of its start-up.
    QFont font(DrawnFamily(), 8);
    font.setStyleHint(QFont::SansSerif, QFont::PreferNoShaping);
    application.setFont(font);
}

DisplayCheck::DisplayCheck(const char* program) {
    DisplayCheckState& state = CheckState();
    const std::string_view path = program ? program : "velmor";
    state.program = std::string(path.substr(path.find_last_of('/') + 1));
    state.previous = qInstallMessageHandler(HoldMessage);
}

void DisplayCheck::Release() {
    DisplayCheckState& state = CheckState();
    std::vector<HeldMessage> messages;
    {
        const std::lock_guard lock(state.mutex);
        qInstallMessageHandler(state.previous);
        messages.swap(state.messages);
    }
    for (const HeldMessage& message : messages) {
        const QMessageLogContext context(message.file.constData(), message.line,
                                         message.function.constData(),
                                         message.category.constData());
        qt_message_output(message.type, context, message.text);
    }
}

Application::Application(int& argc, char** argv)
    : DisplayCheck(argc > 0 ? argv[0] : nullptr), QApplication(argc, argv) {
    Release();
    InitialiseApplication(*this);
    LoadQtTranslation(*this);
    SetErrorSink(ShowErrorBox);
    // The hourglass while a port's device is being opened.
    TAfComPort::SetOpeningIndicator([](bool opening) {
        if (opening) {
            QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        } else {
            QGuiApplication::restoreOverrideCursor();
        }
    });
#ifdef Q_OS_WIN
    WatchSystemSettings(*this);
#endif
}

void DrawLayoutFont(QWidget& widget) {
    if (!widget.testAttribute(Qt::WA_SetFont) || widget.font().family() != LayoutFamily())
        return;
    if (DrawnFamily() == LayoutFamily())
        return;
    QFont font = widget.font();
    font.setFamilies({DrawnFamily()});
    widget.setFont(font);
}

void PrepareMainWindow(QWidget& window, QSize clientSize) {
    // A normal top-level window, not a dialog: Qt makes a dialog without a parent transient
    // for a hidden leader window, which some taskbars leave out. On Windows a fixed size alone
    // still gets a sizing border (WS_THICKFRAME); the fixed-size dialog hint gives the dialog
    // frame instead, and other platforms ignore it.
    window.setWindowFlags(Qt::Window | TitleAndCloseButton | Qt::MSWindowsFixedSizeDialogHint);
    window.setFixedSize(clientSize);
    DrawLayoutFont(window);
    for (QWidget* widget : window.findChildren<QWidget*>())
        DrawLayoutFont(*widget);
    for (QLabel* label : window.findChildren<QLabel*>())
        SetCaption(label, label->text());
    if (!MainWindowHeld())
        MainWindowHeld() = &window;
}

QWidget* MainWindow() {
    return MainWindowHeld();
}

std::optional<QPoint> ParseWindowOffset(std::string_view text) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    const auto dx = ParseCoordinate(text.substr(0, comma));
    const auto dy = ParseCoordinate(text.substr(comma + 1));
    if (!dx || !dy)
        return std::nullopt;
    return QPoint(*dx, *dy);
}

QPoint MainWindowPosition(QSize size, QRect available, QPoint offset) {
    QRect window(QPoint(), size);
    window.moveCenter(available.center());
    window.translate(offset);
    if (window.right() > available.right())
        window.moveRight(available.right());
    if (window.bottom() > available.bottom())
        window.moveBottom(available.bottom());
    if (window.left() < available.left())
        window.moveLeft(available.left());
    if (window.top() < available.top())
        window.moveTop(available.top());
    return window.topLeft();
}

QPoint BesideWindow(QPoint at, QSize size, QRect available, QRect other) {
    if (!QRect(at, size).intersects(other))
        return at;
    const int top = std::clamp(other.top(), available.top(),
                               std::max(available.top(), available.bottom() - size.height() + 1));
    const QRect right(QPoint(other.right() + 1, top), size);
    if (available.contains(right))
        return right.topLeft();
    const QRect left(QPoint(other.left() - size.width(), top), size);
    if (available.contains(left))
        return left.topLeft();
    return {std::max(available.left(), available.right() - size.width() + 1), top};
}

int RunMainWindow(QWidget& window) {
    const QPoint offset = OffsetFromEnvironment();
    if (QScreen* screen = window.screen()) {
        const QSize size = window.frameGeometry().size();
        const QRect available = screen->availableGeometry();
        QPoint at = MainWindowPosition(size, available, offset);
#ifdef Q_OS_WIN
        if (qEnvironmentVariableIsEmpty(OffsetVariable))
            if (const auto other = OtherProgramWindow())
                at = BesideWindow(at, size, available, *other);
#endif
        window.move(at);
    }
#ifdef Q_OS_WIN
    GiveTaskbarEntryToApplicationWindow(window,
                                        ProgramTitle(QCoreApplication::applicationFilePath()));
#endif
    new IconAfterFirstFrame(window);
    window.show();
    return QApplication::exec();
}

void SetCaption(QLabel* label, const QString& caption) {
    label->setText(caption);
    if (label->property("AutoSize").toBool()) {
        label->resize(std::max(1, label->fontMetrics().horizontalAdvance(caption)),
                      label->height());
    }
}

QString LocaleDecimalSeparator() {
#ifdef Q_OS_WIN
    // Qt keeps the settings it read at start; the system has the current ones.
    const QString separator = SystemDecimalSeparator();
#else
    const QString separator = QLocale().decimalPoint();
#endif
    return separator.isEmpty() ? QStringLiteral(".") : separator;
}

} // namespace velmor
