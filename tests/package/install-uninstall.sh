#!/bin/bash
# Hand installs from one build folder, then the Debian package made in that same folder, then
# the uninstall target: it removes what the hand installs wrote and the folders they made, and
# nothing else: not what each prefix held before, not a file another install has replaced since,
# not the package's staging tree; and the package is whole afterwards. Then installs whose
# record or prefix someone changed afterwards: the uninstall removes only what lies where the
# install put it, refuses the rest, saying why, and fails.
# usage: install-uninstall.sh BUILD_DIR   (configured and built; needs dpkg-dev for the package)
set -u
build=$(cd "$1" && pwd) || exit 1
record=$build/velmor-installed.txt
for tool in cmake dpkg-deb dpkg-shlibdeps; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL $tool is missing: bash -c '. scripts/setup.sh; velmor_install_packages package'" >&2
        exit 1
    fi
done
if [ -e "$record" ]; then
    echo "FAIL $build has an install recorded in $record; this test needs a folder without one" >&2
    exit 1
fi
work=$(mktemp -d /tmp/velmor-uninstall.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what" >&2; failed=1; fi
}
# Every entry under a folder; a file with its size, time and mode, so that a touched one shows.
snapshot() {
    [ -d "$1" ] || { echo "(no folder)"; return; }
    find "$1" -mindepth 1 \( -type d -printf 'folder %P\n' \) -o \
        \( -type f -printf 'file %P %s %T@ %m\n' \) -o -printf '%y %P -> %l\n' | sort
}
# shellcheck disable=SC2317 # called through check, which shellcheck does not follow
lists_all() { # lists_all LIST LINE...
    local line
    for line in "${@:2}"; do grep -qxF -- "$line" "$1" || return 1; done
}
install_into() { cmake --install "$build" --prefix "$1" --strip >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; echo "FAIL install into $1" >&2; exit 1; }; }

# Each case: what its prefix holds before, and how it is installed into.
#   empty     an empty prefix, one install
#   shared    a prefix whose bin, share/applications and share/doc hold others' things already
#   twice     installed twice: the second install finds the folders the first one made
#   replaced  another install writes over two of the files afterwards: they are its own now
#   absent    a prefix that does not exist yet: the install makes it, the uninstall removes it
#   semicolon a prefix with a `;` (CMake's list separator) and a space in it
#   bracket   a prefix with brackets, which a file(GLOB) pattern reads as a set of characters;
#             another program puts a file into a folder the install made
cases=(empty shared twice replaced absent semicolon bracket)
prefix_of() {
    case $1 in
    semicolon) echo "$work/$1/semi;colon and space/prefix" ;;
    bracket) echo "$work/$1/bracket[1]/prefix" ;;
    *) echo "$work/$1/prefix" ;;
    esac
}
for case in "${cases[@]}"; do
    prefix=$(prefix_of "$case")
    mkdir -p "$(dirname "$prefix")"
    [ "$case" = absent ] || mkdir "$prefix"
    if [ "$case" = shared ]; then
        mkdir -p "$prefix/bin" "$prefix/share/applications" "$prefix/share/doc/other"
        echo "another program" >"$prefix/bin/other-tool"
        chmod 755 "$prefix/bin/other-tool"
        echo "another package's notes" >"$prefix/share/doc/other/README"
    fi
    snapshot "$prefix" >"$work/$case/before"
    install_into "$prefix"
    [ "$case" = twice ] && install_into "$prefix"
    if [ "$case" = replaced ]; then
        echo "another install's line" >"$prefix/bin/velmor-line"
        echo "another install's copyright" >"$prefix/share/doc/velmor/copyright"
    fi
    [ "$case" = bracket ] && echo "another program" >"$prefix/share/applications/another.desktop"
done
prefix=$(prefix_of semicolon)
check "semicolon: the record names the prefix whole, and its files relative to it" \
    lists_all "$record" "prefix $prefix" "resolved $prefix"
check "semicolon: the record names the line relative to it" \
    grep -qE '^file [0-9a-f]{64} bin/velmor-line$' "$record"
(cd "$work/empty/prefix" && find . -type f | sort) >"$work/installed"
check "a hand install writes the programs, their pages and the notes" \
    lists_all "$work/installed" ./bin/velmor-tester ./bin/velmor-emulator ./bin/velmor-line \
    ./bin/velmor-plot ./share/man/man1/velmor-tester.1.gz ./share/man/man1/velmor-plot.1.gz \
    ./share/doc/velmor/copyright

touch "$work/before-package"
if ! cmake --build "$build" --target package >"$work/package.log" 2>&1; then
    tail -n 30 "$work/package.log" >&2
    echo "FAIL the package target" >&2
    exit 1
fi
deb=$(find "$build" -maxdepth 1 -name 'velmor_*.deb' -newer "$work/before-package" | head -n 1)
if [ -z "$deb" ]; then
    echo "FAIL the package target made no velmor_*.deb in $build" >&2
    exit 1
fi
staging=$build/_CPack_Packages
snapshot "$staging" >"$work/staging.before"

cmake --build "$build" --target uninstall >"$work/uninstall.log" 2>&1
check "the uninstall target succeeds" test $? -eq 0
check "the uninstall names nothing outside the prefixes installed into" \
    test -z "$(grep -E '^-- [A-Z][a-z ]*: /' "$work/uninstall.log" | grep -v "^-- [A-Z][a-z ]*: $work/")"
check "the uninstall leaves no record behind" test ! -e "$record"
for case in empty shared twice absent semicolon; do
    check "$case: the prefix is as it was before the install" \
        diff -u "$work/$case/before" <(snapshot "$(prefix_of "$case")")
done
check "bracket: only the file another program put in a folder the install made stays" \
    diff -u <(printf '%s\n' "file share/applications/another.desktop" "folder share" \
        "folder share/applications") <(snapshot "$(prefix_of bracket)" | cut -d' ' -f1-2)
prefix=$work/replaced/prefix
check "replaced: only the two files another install wrote stay, with their folders" \
    diff -u <(printf '%s\n' "file bin/velmor-line" "file share/doc/velmor/copyright" \
        "folder bin" "folder share" "folder share/doc" "folder share/doc/velmor" | sort) \
    <(snapshot "$prefix" | cut -d' ' -f1-2)
check "replaced: their contents are another install's" \
    grep -qx "another install's copyright" "$prefix/share/doc/velmor/copyright"
check "the uninstall says which files it left" \
    grep -qF -- "-- Left: $prefix/bin/velmor-line" "$work/uninstall.log"

check "the package's staging tree is untouched" diff -u "$work/staging.before" <(snapshot "$staging")
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./usr/|./|' | sort >"$work/packaged"
check "the package holds every file a hand install writes" \
    diff -u "$work/installed" "$work/packaged"
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
# shellcheck disable=SC2317 # called through check, which shellcheck does not follow
runs() { "$@" >/dev/null; }
check "the package unpacks with its programs whole" runs "$work/unpacked/usr/bin/velmor-line" --help
check "the package unpacks with velmor-plot whole" runs "$work/unpacked/usr/bin/velmor-plot" --help
check "the package depends on the Qt Svg that velmor-plot draws with" \
    grep -q 'libqt6svg6' <(dpkg-deb -f "$deb" Depends)
[ $failed -eq 0 ] || cat "$work/uninstall.log" >&2

# Installs whose record or prefix is changed afterwards, each the only one in the record. Beside
# each prefix lies another tree, "other", with someone's notes and an empty folder, which the
# uninstall must leave as it is; it removes the rest of the install, refuses what was changed,
# saying why, keeps that in the record and fails.
#   outside  the record names the notes and the folder by full paths, with the notes' SHA-256:
#            below the prefix line, and above it as an older record would
#   dotdot   the record climbs out of the prefix with "..", in a full path and in relative ones
#   tree     the record names a copy of the installed line in another tree: the same bytes
#   link     the prefix's share is swapped for a link to a copy of it in another tree
# tamper_CASE PREFIX OTHER changes the record or the prefix and prints the lines the uninstall
# must print for it.
# shellcheck disable=SC2317 # the tamper_ functions are called by name below
sha() { sha256sum "$1" | cut -d' ' -f1; }
# shellcheck disable=SC2317
tamper_outside() {
    sed -i "1i file $(sha "$2/notes") $2/notes" "$record"
    printf '%s\n' "file $(sha "$2/notes") $2/notes" "folder $2/empty" >>"$record"
    echo "Refused: $2/notes (no prefix is recorded above it); nothing of it removed"
    echo "Refused: $2/notes (outside the prefix $1); nothing of it removed"
    echo "Refused: the folder $2/empty (outside the prefix $1); nothing of it removed"
}
# shellcheck disable=SC2317
tamper_dotdot() {
    local why="a \"..\" in the path, which can lead out of the prefix $1"
    printf '%s\n' "file $(sha "$2/notes") $1/../other/notes" \
        "file $(sha "$2/notes") bin/../../other/notes" "folder ../other/empty" >>"$record"
    echo "Refused: $1/../other/notes ($why); nothing of it removed"
    echo "Refused: $1/bin/../../other/notes ($why); nothing of it removed"
    echo "Refused: the folder $1/../other/empty ($why); nothing of it removed"
}
# shellcheck disable=SC2317
tamper_tree() {
    mkdir "$2/copy"
    cp -a "$1/." "$2/copy"
    local line
    line=$(grep -E '^file [0-9a-f]{64} (.*/)?bin/velmor-line$' "$record")
    echo "file ${line:5:64} $2/copy/bin/velmor-line" >>"$record"
    echo "Refused: $2/copy/bin/velmor-line (outside the prefix $1); nothing of it removed"
}
# shellcheck disable=SC2317
tamper_link() {
    cp -a "$1/share" "$2/share"
    rm -r "$1/share"
    ln -s "$2/share" "$1/share"
    local folder=share/doc/velmor
    echo "Refused: $1/$folder/copyright ($1/$folder leads to $2/$folder now, not to $1/$folder" \
        "as at the install); nothing of it removed"
    echo "Refused: the folder $1/share ($1/share leads to $2/share now, not to $1/share as at" \
        "the install); nothing of it removed"
}
entries() { grep -cvE '^(#|prefix |resolved )' "$1"; }
for case in outside dotdot tree link; do
    failed_before=$failed
    prefix=$work/attack-$case/prefix
    other=$work/attack-$case/other
    mkdir -p "$prefix" "$other/empty"
    echo "another user's notes" >"$other/notes"
    install_into "$prefix"
    "tamper_$case" "$prefix" "$other" | sed 's/^/-- /' >"$work/$case.says"
    snapshot "$other" >"$work/$case.other"
    cmake --build "$build" --target uninstall >"$work/$case.log" 2>&1
    check "$case: the uninstall fails" test $? -ne 0
    check "$case: nothing in the other tree goes" diff -u "$work/$case.other" <(snapshot "$other")
    mapfile -t says <"$work/$case.says"
    check "$case: the uninstall says what it refused, and why" \
        lists_all "$work/$case.log" "${says[@]}"
    refused=$(grep -c '^-- Refused: ' "$work/$case.log")
    check "$case: and that it refused them all" \
        grep -qF "Refused $refused of the record's entries" "$work/$case.log"
    check "$case: what lies where the install put it is removed" \
        test ! -e "$prefix/bin/velmor-line" -a ! -e "$prefix/bin"
    check "$case: the refused entries stay in the record, and only they" \
        test -e "$record" -a "$(entries "$record" 2>/dev/null)" = "$refused"
    [ $failed -eq "$failed_before" ] || { cat "$work/$case.log" >&2; cat "$record" >&2; }
    rm -f "$record"
done

# A `;` given where CMake splits it is refused when the build is configured, saying why.
source=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck disable=SC2317 # called through check
configure_refuses() { # configure_refuses NAME OPTION MESSAGE
    if cmake -S "$source" -B "$work/configure-$1" -DVELMOR_TESTS=OFF "$2" >"$work/$1.log" 2>&1; then
        return 1
    fi
    tr -s ' \n' ' ' <"$work/$1.log" | grep -qF -- "$3" || { cat "$work/$1.log" >&2; return 1; }
}
check "configure: a prefix with a ';' is refused" configure_refuses prefix \
    "-DCMAKE_INSTALL_PREFIX=$work/a;b" "CMAKE_INSTALL_PREFIX (now $work/a;$source/b) holds a \";\""
check "configure: a folder below the prefix with a ';' is refused" configure_refuses docdir \
    "-DCMAKE_INSTALL_DOCDIR=share/doc/a;b" "CMAKE_INSTALL_DOCDIR (share/doc/a;b) holds a \";\""
exit $failed
