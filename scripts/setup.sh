# Sourced by ./test, ./run and ./benchmark: installs the Debian packages velmor needs that this
# machine is missing, with apt-get, through sudo when not root.

velmor_packages_build=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools
    qt6-serialport-dev libgl-dev googletest libgtest-dev fonts-dejavu-core
    fonts-liberation2)
velmor_packages_test=(xvfb xdotool x11-utils imagemagick python3 clang-14 libclang-rt-14-dev
    openbox tint2)
velmor_packages_run=()
# Building the Debian package and checking it; nothing installs these unless asked:
# `source scripts/setup.sh; velmor_install_packages package`.
velmor_packages_package=(dpkg-dev lintian desktop-file-utils man-db)

velmor_install_packages() {
    local wanted=("${velmor_packages_build[@]}") missing=() p
    case "${1:-}" in
    test | benchmark) wanted+=("${velmor_packages_test[@]}") ;;
    run) wanted+=("${velmor_packages_run[@]}") ;;
    package) wanted+=("${velmor_packages_package[@]}") ;;
    esac
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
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
    if ! { "${sudo[@]}" apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >/tmp/velmor-apt.log 2>&1; then
        tail -n 20 /tmp/velmor-apt.log >&2
        echo "error: could not install: ${missing[*]} (see /tmp/velmor-apt.log)" >&2
        exit 2
    fi
}
