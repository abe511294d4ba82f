/* desktop-probe: what the Windows desktop sees of a program, and what it can ask of it, for
 * checks under Wine.
 *
 *   desktop-probe.exe windows CAPTION...   every top-level window whose caption is one of
 *                                          CAPTION, or that owns or is owned by one: one line
 *                                          each, "window H owner H visible 0|1 iconic 0|1
 *                                          appwindow 0|1 toolwindow 0|1 caption TEXT"
 *   desktop-probe.exe minimise CAPTION     asks the window of that caption to minimise (its
 *                                          system menu's Minimise), as its title bar button does
 *   desktop-probe.exe restore CAPTION      asks the window of that caption to restore, as a
 *                                          press on its taskbar entry does, and prints
 *                                          "foreground TEXT" once the foreground window is
 *                                          another than before, or after 10 s
 *   desktop-probe.exe intl SEPARATOR       sets the user's decimal separator (SetLocaleInfo,
 *                                          which keeps it in HKCU\Control Panel\International
 *                                          sDecimal) and announces it with WM_SETTINGCHANGE
 *                                          "intl" to every top-level window
 *   desktop-probe.exe ports                the system's device list of ports: "ports N", then
 *                                          "PORTNAME FRIENDLY NAME" for each
 *   desktop-probe.exe texts PREFIX         the texts of the visible controls of the visible
 *                                          top-level window whose caption begins with PREFIX
 *                                          (an installer's page): "text TEXT" each, its line
 *                                          breaks as " | "
 *
 * Exit 0 when it did what it was asked, 1 when the window was not found. Build:
 *   x86_64-w64-mingw32-gcc-posix -O2 -Wall -municode -o desktop-probe.exe \
 *       windows/desktop-probe.c -lsetupapi
 */
// In this order: the device class names are defined, not only declared, after initguid.h.
#include <windows.h>

#include <initguid.h>

#include <devguid.h>
#include <setupapi.h>
#include <stdio.h>

static WCHAR** wanted;
static int wanted_count;
static HWND found[64];
static int found_count;

// Captions are read with InternalGetWindowText, which sends the window nothing: GetWindowText
// sends another process's window WM_GETTEXT and waits for it, and a window whose thread is busy
// (or gone) would hold the probe.
static int is_wanted(HWND window) {
    WCHAR caption[512];
    if (InternalGetWindowText(window, caption, 512) <= 0)
        return 0;
    for (int i = 0; i < wanted_count; ++i)
        if (lstrcmpW(caption, wanted[i]) == 0)
            return 1;
    return 0;
}

static BOOL CALLBACK collect(HWND window, LPARAM unused) {
    (void)unused;
    if (found_count < 64 && is_wanted(window))
        found[found_count++] = window;
    return TRUE;
}

static int known(HWND window) {
    for (int i = 0; i < found_count; ++i)
        if (found[i] == window)
            return 1;
    return 0;
}

/* The owners of the windows found, and the windows they own, are listed too. */
static BOOL CALLBACK relatives(HWND window, LPARAM unused) {
    (void)unused;
    HWND owner = GetWindow(window, GW_OWNER);
    if (found_count < 64 && !known(window) && owner && known(owner))
        found[found_count++] = window;
    return TRUE;
}

static void print_utf8(const WCHAR* text) {
    char bytes[1024];
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, NULL, NULL);
    fputs(bytes, stdout);
}

static int list(void) {
    EnumWindows(collect, 0);
    int direct = found_count;
    for (int i = 0; i < direct; ++i) {
        HWND owner = GetWindow(found[i], GW_OWNER);
        if (owner && !known(owner) && found_count < 64)
            found[found_count++] = owner;
    }
    EnumWindows(relatives, 0);
    for (int i = 0; i < found_count; ++i) {
        WCHAR caption[512] = L"";
        InternalGetWindowText(found[i], caption, 512);
        LONG_PTR extended = GetWindowLongPtrW(found[i], GWL_EXSTYLE);
        printf("window %p owner %p visible %d iconic %d appwindow %d toolwindow %d caption ",
               (void*)found[i], (void*)GetWindow(found[i], GW_OWNER),
               IsWindowVisible(found[i]) ? 1 : 0, IsIconic(found[i]) ? 1 : 0,
               (extended & WS_EX_APPWINDOW) ? 1 : 0, (extended & WS_EX_TOOLWINDOW) ? 1 : 0);
        print_utf8(caption);
        printf("\n");
    }
    return found_count ? 0 : 1;
}

static HWND one(WCHAR* caption) {
    wanted = &caption;
    wanted_count = 1;
    EnumWindows(collect, 0);
    return found_count ? found[0] : NULL;
}

static int settings(const WCHAR* separator) {
    /* As the regional settings of the Control Panel do: the value through the system, which
     * keeps it in HKCU\Control Panel\International sDecimal, then the announcement. */
    if (!SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator))
        return 1;
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, (LPARAM)L"intl", SMTO_ABORTIFHUNG,
                        5000, &answer);
    printf("sDecimal set and announced\n");
    return 0;
}

static int ports(void) {
    HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, NULL, NULL, DIGCF_PRESENT);
    int count = 0;
    SP_DEVINFO_DATA device = {sizeof device};
    if (devices != INVALID_HANDLE_VALUE)
        while (SetupDiEnumDeviceInfo(devices, count, &device))
            ++count;
    printf("ports %d\n", count);
    for (int i = 0; i < count; ++i) {
        WCHAR name[256] = L"", port[64] = L"";
        SetupDiEnumDeviceInfo(devices, i, &device);
        SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, NULL, (BYTE*)name,
                                          sizeof name - 2, NULL);
        HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key != INVALID_HANDLE_VALUE) {
            DWORD size = sizeof port - 2;
            RegQueryValueExW(key, L"PortName", NULL, NULL, (BYTE*)port, &size);
            RegCloseKey(key);
        }
        print_utf8(port);
        printf(" ");
        print_utf8(name);
        printf("\n");
    }
    if (devices != INVALID_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(devices);
    return 0;
}

static const WCHAR* texts_prefix;
static HWND texts_window;

static BOOL CALLBACK find_prefixed(HWND window, LPARAM unused) {
    (void)unused;
    WCHAR caption[512];
    int length = lstrlenW(texts_prefix);
    if (!IsWindowVisible(window) || InternalGetWindowText(window, caption, 512) < length)
        return TRUE;
    caption[length] = 0;
    if (lstrcmpW(caption, texts_prefix) != 0)
        return TRUE;
    texts_window = window;
    return FALSE;
}

// A control's text is asked for with WM_GETTEXT, which Windows carries across processes; with
// a deadline, so that a busy window cannot hold the probe.
static BOOL CALLBACK print_text(HWND control, LPARAM unused) {
    (void)unused;
    static WCHAR text[65536];
    DWORD_PTR length = 0;
    if (!IsWindowVisible(control))
        return TRUE;
    text[0] = 0;
    if (!SendMessageTimeoutW(control, WM_GETTEXT, sizeof text / sizeof text[0], (LPARAM)text,
                             SMTO_ABORTIFHUNG, 5000, &length) ||
        length == 0)
        return TRUE;
    for (WCHAR* c = text; *c; ++c)
        if (*c == L'\r')
            *c = L' ';
        else if (*c == L'\n')
            *c = L'|';
    printf("text ");
    char bytes[4 * 65536];
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, NULL, NULL);
    fputs(bytes, stdout);
    printf("\n");
    return TRUE;
}

static int texts(const WCHAR* prefix) {
    texts_prefix = prefix;
    EnumWindows(find_prefixed, 0);
    if (!texts_window)
        return 1;
    EnumChildWindows(texts_window, print_text, 0);
    return 0;
}

int wmain(int argc, WCHAR** argv) {
    if (argc >= 3 && lstrcmpW(argv[1], L"windows") == 0) {
        wanted = argv + 2;
        wanted_count = argc - 2;
        return list();
    }
    if (argc == 3 && lstrcmpW(argv[1], L"minimise") == 0) {
        HWND window = one(argv[2]);
        if (!window)
            return 1;
        PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        printf("asked to minimise\n");
        return 0;
    }
    if (argc == 3 && lstrcmpW(argv[1], L"restore") == 0) {
        HWND window = one(argv[2]);
        if (!window)
            return 1;
        HWND before = GetForegroundWindow();
        PostMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);
        HWND now = before;
        for (int i = 0; i < 100 && now == before; ++i) {
            Sleep(100);
            now = GetForegroundWindow();
        }
        WCHAR caption[512] = L"";
        InternalGetWindowText(now, caption, 512);
        printf("foreground ");
        print_utf8(caption);
        printf("\n");
        return 0;
    }
    if (argc == 3 && lstrcmpW(argv[1], L"intl") == 0)
        return settings(argv[2]);
    if (argc == 2 && lstrcmpW(argv[1], L"ports") == 0)
        return ports();
    if (argc == 3 && lstrcmpW(argv[1], L"texts") == 0)
        return texts(argv[2]);
    printf("usage: desktop-probe windows CAPTION... | minimise CAPTION | restore CAPTION | "
           "intl SEPARATOR | ports | texts PREFIX\n");
    return 2;
}
