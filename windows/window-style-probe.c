/* window-style-probe: the frame styles of a top-level window, for checks under Wine.
 *
 *   window-style-probe.exe CAPTION [owned]   (e.g. "Проверка модуля": the wide command line
 *                                            keeps it)
 *
 * Finds the visible top-level window whose caption is CAPTION (with "owned", only one that
 * another window owns: a program's error box, not its application window of the same caption,
 * which owns the main window) and prints one line naming the
 * frame styles it has among WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX,
 * WS_MAXIMIZEBOX and WS_EX_DLGMODALFRAME, e.g. "styles: WS_CAPTION WS_SYSMENU
 * WS_EX_DLGMODALFRAME". Exit 0 when the window was found, 1 when not. Build:
 *   x86_64-w64-mingw32-gcc-posix -O2 -Wall -municode -o window-style-probe.exe \
 *       windows/window-style-probe.c
 */
#include <stdio.h>
#include <windows.h>

static const WCHAR* wanted;
static int owned_only;
static HWND found;

// InternalGetWindowText sends the window nothing, so a busy window cannot hold the probe.
static BOOL CALLBACK look(HWND window, LPARAM unused) {
    WCHAR caption[512];
    (void)unused;
    if (!IsWindowVisible(window) || InternalGetWindowText(window, caption, 512) <= 0)
        return TRUE;
    if (lstrcmpW(caption, wanted) != 0 || (owned_only && !GetWindow(window, GW_OWNER)))
        return TRUE;
    found = window;
    return FALSE;
}

int wmain(int argc, WCHAR** argv) {
    static const struct {
        LONG_PTR bit;
        int extended;
        const char* name;
    } styles[] = {
        {WS_CAPTION, 0, "WS_CAPTION"},         {WS_SYSMENU, 0, "WS_SYSMENU"},
        {WS_THICKFRAME, 0, "WS_THICKFRAME"},   {WS_MINIMIZEBOX, 0, "WS_MINIMIZEBOX"},
        {WS_MAXIMIZEBOX, 0, "WS_MAXIMIZEBOX"}, {WS_EX_DLGMODALFRAME, 1, "WS_EX_DLGMODALFRAME"},
    };
    if (argc != 2 && !(argc == 3 && lstrcmpW(argv[2], L"owned") == 0)) {
        printf("usage: window-style-probe CAPTION [owned]\n");
        return 2;
    }
    wanted = argv[1];
    owned_only = argc == 3;
    EnumWindows(look, 0);
    if (!found) {
        printf("window-style-probe: no visible window with that caption\n");
        return 1;
    }
    const LONG_PTR style = GetWindowLongPtrW(found, GWL_STYLE);
    const LONG_PTR extended = GetWindowLongPtrW(found, GWL_EXSTYLE);
    printf("styles:");
    for (size_t i = 0; i < sizeof styles / sizeof styles[0]; ++i)
        if (((styles[i].extended ? extended : style) & styles[i].bit) == styles[i].bit)
            printf(" %s", styles[i].name);
    printf("\n");
    return 0;
}
