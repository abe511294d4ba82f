#include "platform/widgets/WindowsDesktop.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <cwchar>
#include <iterator>

#include <windows.h>

namespace velmor {

namespace {

constexpr wchar_t ApplicationWindowClass[] = L"VelmorApplicationWindow";

bool IsSystemMessage(const QByteArray& eventType) {
    return eventType == "windows_generic_MSG" || eventType == "windows_dispatcher_MSG";
}

// One LocaleChange for one announcement, which reaches every top-level window of the program.
void AnnounceLocaleChange() {
    static bool pending = false;
    if (pending)
        return;
    pending = true;
    QMetaObject::invokeMethod(
        qApp,
        [] {
            pending = false;
            QEvent change(QEvent::LocaleChange);
            QCoreApplication::sendEvent(qApp, &change);
        },
        Qt::QueuedConnection);
}

bool IsIntlChange(const MSG& message) {
    return message.message == WM_SETTINGCHANGE && message.lParam &&
           std::wcscmp(reinterpret_cast<const wchar_t*>(message.lParam), L"intl") == 0;
}

class SettingsWatch final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (IsSystemMessage(eventType) && IsIntlChange(*static_cast<const MSG*>(message)))
            AnnounceLocaleChange();
        return false;
    }
};

// The application window of the one main window there is.
HWND ApplicationWindow = nullptr;
HWND MainWindowHandle = nullptr;
// The main window was hidden here as the application window was minimised.
bool HiddenWithApplicationWindow = false;

// The window to activate for the program: the main window, or while a box is open over it
// (the main window is then disabled) the box.
HWND WindowToActivate() {
    if (!MainWindowHandle || !::IsWindowVisible(MainWindowHandle))
        return nullptr;
    if (::IsWindowEnabled(MainWindowHandle))
        return MainWindowHandle;
    const HWND popup = ::GetLastActivePopup(MainWindowHandle);
    return popup ? popup : MainWindowHandle;
}

// Asked of the application window from its own activation: handing the activation on from
// inside it would activate windows while the system is still changing which one is active.
constexpr UINT ActivateProgram = WM_APP + 1;

LRESULT CALLBACK ApplicationWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_ACTIVATE:
        // The taskbar entry pressed, or the window chosen with Alt+Tab: the program's window
        // takes the activation.
        if (LOWORD(wParam) != WA_INACTIVE)
            ::PostMessageW(window, ActivateProgram, 0, 0);
        break;
    case WM_SIZE:
        // Windows hides the windows an application window owns while it is minimised, and
        // shows them again when it is restored; where the system leaves that undone (Wine
        // does), it is done here.
        if (wParam == SIZE_MINIMIZED && MainWindowHandle && ::IsWindowVisible(MainWindowHandle)) {
            HiddenWithApplicationWindow = true;
            ::ShowWindow(MainWindowHandle, SW_HIDE);
        } else if (wParam == SIZE_RESTORED && HiddenWithApplicationWindow) {
            HiddenWithApplicationWindow = false;
            ::ShowWindow(MainWindowHandle, SW_SHOWNA);
        }
        break;
    case ActivateProgram:
        if (::GetActiveWindow() == window && !::IsIconic(window))
            if (const HWND target = WindowToActivate())
                ::SetActiveWindow(target);
        return 0;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_CLOSE) {
            if (MainWindowHandle)
                ::PostMessageW(MainWindowHandle, WM_CLOSE, 0, 0);
            return 0;
        }
        if ((wParam & 0xFFF0) == SC_RESTORE) {
            const LRESULT done = ::DefWindowProcW(window, message, wParam, lParam);
            ::PostMessageW(window, ActivateProgram, 0, 0);
            return done;
        }
        break;
    case WM_CLOSE:
        if (MainWindowHandle)
            ::PostMessageW(MainWindowHandle, WM_CLOSE, 0, 0);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void OwnMainWindow() {
    if (::GetWindow(MainWindowHandle, GW_OWNER) != ApplicationWindow)
        ::SetWindowLongPtrW(MainWindowHandle, GWLP_HWNDPARENT,
                            reinterpret_cast<LONG_PTR>(ApplicationWindow));
    const LONG_PTR extended = ::GetWindowLongPtrW(MainWindowHandle, GWL_EXSTYLE);
    if (extended & WS_EX_APPWINDOW)
        ::SetWindowLongPtrW(MainWindowHandle, GWL_EXSTYLE, extended & ~WS_EX_APPWINDOW);
}

// The main window's requests that belong to the application window: minimising, and its icon,
// which the taskbar takes from the window that owns the entry.
class MainWindowForwarding final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override {
        if (!IsSystemMessage(eventType) || !ApplicationWindow)
            return false;
        const MSG& msg = *static_cast<const MSG*>(message);
        if (msg.hwnd != MainWindowHandle)
            return false;
        if (msg.message == WM_SYSCOMMAND && (msg.wParam & 0xFFF0) == SC_MINIMIZE) {
            ::ShowWindow(ApplicationWindow, SW_MINIMIZE);
            if (result) // none for a message taken from the queue, before it is dispatched
                *result = 0;
            return true;
        }
        // Qt sets a window's owner from its transient parent as it shows it, which for the
        // main window is none; the owner is set again before the window becomes visible, which
        // is when the taskbar looks at it.
        if (msg.message == WM_SHOWWINDOW && msg.wParam)
            OwnMainWindow();
        if (msg.message == WM_SETICON)
            ::SendMessageW(ApplicationWindow, WM_SETICON, msg.wParam, msg.lParam);
        return false;
    }
};

} // namespace

QString SystemDecimalSeparator() {
    wchar_t separator[8] = {};
    const int length = ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, separator,
                                         static_cast<int>(std::size(separator)));
    return length > 1 ? QString::fromWCharArray(separator, length - 1) : QString();
}

void WatchSystemSettings(QApplication& application) {
    static SettingsWatch watch;
    application.installNativeEventFilter(&watch);
}

std::optional<QRect> OtherProgramWindow() {
    struct Search {
        DWORD ownProcess = ::GetCurrentProcessId();
        std::optional<RECT> found;
    } search;
    ::EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto& search = *reinterpret_cast<Search*>(parameter);
            DWORD process = 0;
            ::GetWindowThreadProcessId(window, &process);
            const HWND owner = ::GetWindow(window, GW_OWNER);
            wchar_t ownerClass[64] = {};
            if (process == search.ownProcess || !owner || !::IsWindowVisible(window) ||
                ::IsIconic(window) ||
                !::GetClassNameW(owner, ownerClass, static_cast<int>(std::size(ownerClass))) ||
                std::wcscmp(ownerClass, ApplicationWindowClass) != 0)
                return TRUE;
            RECT frame{};
            if (!::GetWindowRect(window, &frame))
                return TRUE;
            search.found = frame;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (!search.found)
        return std::nullopt;
    // Win32 gives device pixels; Qt places windows in pixels scaled by the screen's ratio.
    const qreal ratio = QGuiApplication::primaryScreen()
                            ? QGuiApplication::primaryScreen()->devicePixelRatio()
                            : 1.0;
    const RECT& r = *search.found;
    return QRect(QPoint(qRound(r.left / ratio), qRound(r.top / ratio)),
                 QPoint(qRound(r.right / ratio) - 1, qRound(r.bottom / ratio) - 1));
}

void GiveTaskbarEntryToApplicationWindow(QWidget& mainWindow, const QString& title) {
    if (ApplicationWindow)
        return;
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ApplicationWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = ApplicationWindowClass;
    ::RegisterClassExW(&windowClass);
    // Of no size, in the middle of the screen, so that the minimising and restoring animations
    // run from there; a popup with a caption, as the taskbar lists.
    const int x = ::GetSystemMetrics(SM_CXSCREEN) / 2, y = ::GetSystemMetrics(SM_CYSCREEN) / 2;
    ApplicationWindow = ::CreateWindowExW(
        0, ApplicationWindowClass, reinterpret_cast<const wchar_t*>(title.utf16()),
        WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX, x, y, 0, 0, nullptr,
        nullptr, instance, nullptr);
    if (!ApplicationWindow)
        return; // the main window keeps its own entry
    MainWindowHandle = reinterpret_cast<HWND>(mainWindow.winId());
    OwnMainWindow();
    static MainWindowForwarding forwarding;
    qApp->installNativeEventFilter(&forwarding);
    ::ShowWindow(ApplicationWindow, SW_SHOWNOACTIVATE);
    QObject::connect(&mainWindow, &QObject::destroyed, [] {
        ::DestroyWindow(ApplicationWindow);
        ApplicationWindow = nullptr;
        MainWindowHandle = nullptr;
    });
}

} // namespace velmor
