#!/usr/bin/env bash
# windows/wine-hidden-serial with stand-ins for wine and wineserver (scripts that report what they
# were given), so that it runs without Wine and touches no real prefix or menu:
#   - in a Russian locale (made here with localedef in a folder of its own) it still finds every
#     serial node bound to /dev/null and runs the command;
#   - Wine's menu builder is off in every run, merged with the caller's overrides;
#   - launchers that earlier runs left for a prefix of ours go, with their menu files, icons and
#     emptied folders; the user's own Wine launchers, for other prefixes, stay.
# Needs user namespaces (unshare --user), as the helper does; skipped (77) without them.
# The helper looks up the serial families under /dev and binds /dev/null over each: here it finds
# a /dev of the test's own, in a mount namespace of the test's own, where ttyS0 and ttyUSB0 are
# stand-ins (/dev/zero, a character device that is not /dev/null), so that nothing of this
# machine's serial devices is ever looked up.
set -uo pipefail

unshare --user --map-root-user --mount true 2>/dev/null || { echo "no user namespaces"; exit 77; }
if [ "${_VELMOR_TEST_OWN_DEV:-}" != "$$" ]; then
    export _VELMOR_TEST_OWN_DEV=$$ # exec keeps the pid
    exec unshare --user --map-root-user --mount --propagation private -- bash "$0" "$@"
fi
unset _VELMOR_TEST_OWN_DEV
# The nodes are bound through descriptors: /dev is covered by then. mount must not resolve the
# descriptors' names, which would lead into the new /dev.
exec 7</dev/null 8</dev/zero
mount -t tmpfs velmor-test-dev /dev || { echo "FAIL: no /dev of the test's own"; exit 1; }
for node in null:7 zero:8 ttyS0:8 ttyUSB0:8; do
    : >"/dev/${node%:*}"
    mount --no-canonicalize --bind "/proc/self/fd/${node#*:}" "/dev/${node%:*}" ||
        { echo "FAIL: no /dev/${node%:*} of the test's own"; exit 1; }
done
exec 7<&- 8<&-
ln -s /proc/self/fd /dev/fd

here=$(cd "$(dirname "$0")" && pwd)
hidden=$here/../../windows/wine-hidden-serial
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() { # check NAME WANT GOT
    if [ "$2" = "$3" ]; then
        echo "PASS: $1"
        passed=$((passed + 1))
    else
        printf 'FAIL: %s\n  want: %s\n  got:  %s\n' "$1" "$2" "$3"
        failed=$((failed + 1))
    fi
}

bin=$work/bin
mkdir -p "$bin"
# The stand-in wine prints the overrides it got and what /dev/ttyS0 is inside the namespace.
cat >"$bin/wine" <<'EOF'
#!/bin/sh
printf '%s\n' "$WINEDLLOVERRIDES"
[ -e /dev/ttyS0 ] && LC_ALL=C stat -L -c '%t:%T' /dev/ttyS0
exit 0
EOF
printf '#!/bin/sh\nexit 0\n' >"$bin/wineserver"
chmod +x "$bin/wine" "$bin/wineserver"
null=$(stat -L -c '%t:%T' /dev/null)
run() { # run [VAR=VALUE...]: the helper around the stand-in wine, in a home of the test's own
    env -u WINEDLLOVERRIDES PATH="$bin:$PATH" HOME="$work/home" XDG_DATA_HOME= XDG_CONFIG_HOME= \
        VELMOR_WINDOWS_CACHE="$work/cache" WINEPREFIX="$work/prefix" "$@" \
        "$hidden" "$bin/wine" 2>>"$work/stderr"
}
mkdir -p "$work/home"

# ---- a Russian locale ----
mkdir -p "$work/locale"
if localedef -i ru_RU -f UTF-8 "$work/locale/ru_RU.UTF-8" 2>/dev/null &&
    [ "$(LOCPATH=$work/locale LC_ALL=ru_RU.UTF-8 stat -L -c '%F' /dev/null)" != "character special file" ]; then
    out=$(run LOCPATH="$work/locale" LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8)
    want=$null
    check "runs in a Russian locale, /dev/ttyS0 is /dev/null" "$want" "$(sed -n 2p <<<"$out")"
else
    echo "SKIP: the Russian locale (localedef or its translation of stat is missing)"
fi

# ---- the menu builder is off, whatever the caller's overrides ----
while IFS='|' read -r given want; do
    if [ "$given" = "(unset)" ]; then
        got=$(run | head -n 1)
    else
        got=$(run WINEDLLOVERRIDES="$given" | head -n 1)
    fi
    check "overrides $given" "$want" "$got"
done <<'EOF'
(unset)|mscoree,mshtml=;winemenubuilder.exe=d
|mscoree,mshtml=;winemenubuilder.exe=d
d3d11=n|d3d11=n;winemenubuilder.exe=d
winemenubuilder.exe=n;mshtml=|mshtml=;winemenubuilder.exe=d
a,WineMenuBuilder,b=n|a,b=n;winemenubuilder.exe=d
winemenubuilder=b;;mscoree=|mscoree=;winemenubuilder.exe=d
C:\windows\system32\winemenubuilder.exe=n|winemenubuilder.exe=d
EOF

# ---- launchers of earlier runs ----
home=$work/home
apps=$home/.local/share/applications
merged=$home/.config/menus/applications-merged
dirs=$home/.local/share/desktop-directories
mkdir -p "$apps/wine/Programs/velmor" "$apps/wine/Programs/Games" "$merged" "$dirs" "$home/Desktop"
launcher() { # launcher FILE PREFIX ICON
    printf '[Desktop Entry]\nName=x\nExec=env WINEPREFIX="%s" wine C:\\\\\\\\x.lnk\nType=Application\nIcon=%s\n' \
        "$2" "$3" >"$1"
}
launcher "$apps/wine/Programs/velmor/Velmor Tester.desktop" /tmp/velmor-wine-test.k2_9xq/prefix 782D_velmor-tester.0
launcher "$apps/wine/Programs/velmor/Uninstall velmor.desktop" "$work/cache/wineprefix" 57AD_uninstall.0
launcher "$home/Desktop/Velmor Tester.desktop" /tmp/velmor-wine-test.k2_9xq/prefix 782D_velmor-tester.0
launcher "$apps/wine/Programs/Games/Solitaire.desktop" "$home/.wine" 1234_sol.0
launcher "$home/Desktop/Solitaire.desktop" "$home/.wine" 1234_sol.0
# Not ours though alike: another program's work folder, and the cache prefix's name as a prefix.
launcher "$apps/wine-extension-txt.desktop" /tmp/velmor-wine-test.k2_9xq/prefix-other x
launcher "$apps/wine-extension-doc.desktop" "$work/cache/wineprefix2" y
for name in "Programs-velmor-Velmor Tester" "Programs-velmor-Uninstall velmor" Programs-Games-Solitaire; do
    echo '<Menu/>' >"$merged/wine-$name.menu"
done
for name in wine Programs Programs-velmor Programs-Games; do echo '[Desktop Entry]' >"$dirs/wine-$name.directory"; done
for size in 16x16 48x48; do
    mkdir -p "$home/.local/share/icons/hicolor/$size/apps"
    for icon in 782D_velmor-tester.0 57AD_uninstall.0 1234_sol.0 x y; do
        : >"$home/.local/share/icons/hicolor/$size/apps/$icon.png"
    done
done
run >/dev/null
left=$(cd "$home" && find . -mindepth 1 \( -type f -o -type d -empty \) | sort | tr '\n' ' ')
check "only the launchers of our prefixes go" "$(tr '\n' ' ' <<'EOF'
./.config/menus/applications-merged/wine-Programs-Games-Solitaire.menu
./.local/share/applications/wine-extension-doc.desktop
./.local/share/applications/wine-extension-txt.desktop
./.local/share/applications/wine/Programs/Games/Solitaire.desktop
./.local/share/desktop-directories/wine-Programs-Games.directory
./.local/share/desktop-directories/wine-Programs.directory
./.local/share/desktop-directories/wine-wine.directory
./.local/share/icons/hicolor/16x16/apps/1234_sol.0.png
./.local/share/icons/hicolor/16x16/apps/x.png
./.local/share/icons/hicolor/16x16/apps/y.png
./.local/share/icons/hicolor/48x48/apps/1234_sol.0.png
./.local/share/icons/hicolor/48x48/apps/x.png
./.local/share/icons/hicolor/48x48/apps/y.png
./Desktop/Solitaire.desktop
EOF
)" "$left"

# Wine's own folders go too once nothing is left in them.
rm -r "$apps/wine/Programs/Games"
mkdir -p "$apps/wine/Programs/velmor"
launcher "$apps/wine/Programs/velmor/Velmor Tester.desktop" "$work/cache/wineprefix" 782D_velmor-tester.0
run >/dev/null
check "the emptied menu folders go with their folder entries" \
    "./desktop-directories/wine-Programs-Games.directory" \
    "$(cd "$home/.local/share" && find . -path './applications/wine' -o -path './applications/wine/*' -o -path './desktop-directories/*' | sort | tr '\n' ' ' | sed 's/ $//')"

# The helper said nothing but the launchers it removed (no error from any of its own steps).
check "nothing on stderr but the removals" "" \
    "$(grep -v '^wine-hidden-serial: removed .*, a launcher of an earlier run$' "$work/stderr" | tr '\n' ' ')"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
