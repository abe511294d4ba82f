#!/bin/bash
# Hand installs from one build folder, then the Debian package made in that same folder, then
# the uninstall target: it removes what the hand installs wrote and the folders they made, and
# nothing else: not what each prefix held before, not a file another install has replaced since,
# not the package's staging tree; and the package is whole afterwards.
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
install_into() { cmake --install "$build" --prefix "$1" --strip >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; echo "FAIL install into $1" >&2; exit 1; }; }

# Each case: what its prefix holds before, and how it is installed into.
#   empty     an empty prefix, one install
#   shared    a prefix whose bin, share/applications and share/doc hold others' things already
#   twice     installed twice: the second install finds the folders the first one made
#   replaced  another install writes over two of the files afterwards: they are its own now
#   absent    a prefix that does not exist yet: the install makes it, the uninstall removes it
cases=(empty shared twice replaced absent)
for case in "${cases[@]}"; do
    prefix=$work/$case/prefix
    mkdir -p "$work/$case"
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
done
(cd "$work/empty/prefix" && find . -type f | sort) >"$work/installed"
# shellcheck disable=SC2317 # called through check, which shellcheck does not follow
lists_all() { # lists_all LIST LINE...
    local line
    for line in "${@:2}"; do grep -qxF -- "$line" "$1" || return 1; done
}
check "a hand install writes the programs, their pages and the notes" \
    lists_all "$work/installed" ./bin/velmor-tester ./bin/velmor-emulator ./bin/velmor-line \
    ./share/man/man1/velmor-tester.1.gz ./share/doc/velmor/copyright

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
for case in empty shared twice absent; do
    check "$case: the prefix is as it was before the install" \
        diff -u "$work/$case/before" <(snapshot "$work/$case/prefix")
done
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
[ $failed -eq 0 ] || cat "$work/uninstall.log" >&2
exit $failed
