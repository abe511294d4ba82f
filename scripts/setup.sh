#!/usr/bin/env bash
# shellcheck shell=bash
# Sourced by ./test, ./run, ./benchmark and the Windows scripts: installs the Debian packages
# velmor needs that this machine is missing, with apt-get, through sudo when not root. Run as a
# program from any shell, `scripts/setup.sh GROUP` installs the build's packages and a group's.

velmor_packages_build=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools libpng-dev
    qt6-serialport-dev qt6-svg-dev libgl-dev googletest libgtest-dev fonts-dejavu-core
    fonts-liberation2 qt6-translations-l10n)
# dpkg-dev: ./test makes the Debian package of its default build to check the uninstall.
# libxml2-utils: xmllint reads the check's JUnit reports as a CI system would.
# python3-pytest: the README's example of a master's own test against the played module.
# qemu-system-x86, linux-image-amd64, busybox-static, initramfs-tools, strace: tests/vm, the
# programs on a real UART and USB adapter in a virtual machine, strace watching the console.
velmor_packages_test=(xvfb xdotool x11-utils imagemagick python3 clang-14 libclang-rt-14-dev
    openbox tint2 dpkg-dev libxml2-utils python3-pytest
    qemu-system-x86 linux-image-amd64 busybox-static initramfs-tools strace)
# The house checks (scripts/check-house): layout, static analysis, shell and Python scripts.
velmor_packages_house=(clang-format-14 clang-tidy-14 shellcheck pyflakes3 python3 git)
# strace: ./benchmark counts the system calls of a reply.
velmor_packages_benchmark=(strace)
velmor_packages_run=()
# Building the Debian package and checking it; nothing installs these unless asked:
# `scripts/setup.sh package`.
velmor_packages_package=(dpkg-dev lintian desktop-file-utils man-db)

# velmor_install_packages GROUP: the build's packages and those of the group (test, benchmark,
# house, run, package).
velmor_install_packages() {
    local wanted=("${velmor_packages_build[@]}")
    case "${1:-}" in
    test) wanted+=("${velmor_packages_test[@]}" "${velmor_packages_house[@]}") ;;
    benchmark) wanted+=("${velmor_packages_test[@]}" "${velmor_packages_benchmark[@]}") ;;
    house) wanted+=("${velmor_packages_house[@]}") ;;
    run) wanted+=("${velmor_packages_run[@]}") ;;
    package) wanted+=("${velmor_packages_package[@]}") ;;
    esac
    velmor_install "${wanted[@]}"
}

# The packages named that are not installed, one a line.
velmor_missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}

# velmor_install PACKAGE...: installs those that are missing; stops the script with the log's
# tail when that fails.
velmor_install() {
    local missing
    mapfile -t missing < <(velmor_missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo=(sudo)
        else
            echo "error: these Debian packages are missing and neither root nor sudo is available to install them:" >&2
            echo "  ${missing[*]}" >&2
            exit 2
        fi
    fi
    local log
    log=$(mktemp /tmp/velmor-apt.XXXXXX)
    # Another apt may hold its lock for a while: wait, then try again.
    for _ in 1 2 3 4 5; do
        { "${sudo[@]}" apt-get update -qq &&
            DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
                -o DPkg::Lock::Timeout=120 --no-install-recommends "${missing[@]}"; } >"$log" 2>&1 && break
        grep -q 'Could not get lock' "$log" || break
        sleep 20
    done
    if [ -n "$(velmor_missing_packages "${missing[@]}")" ]; then
        tail -n 20 "$log" >&2
        echo "error: could not install: ${missing[*]} (see $log)" >&2
        exit 2
    fi
    rm -f "$log"
}

# Run rather than sourced: install the group named.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    case "${1:-}" in
    build | test | benchmark | house | run | package) velmor_install_packages "$1" ;;
    *)
        echo "usage: scripts/setup.sh build|test|benchmark|house|run|package" >&2
        exit 2
        ;;
    esac
fi
