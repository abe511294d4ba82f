# shellcheck shell=bash
# Sourced by windows/build and windows/test-under-wine: velmor_windows_need PACKAGE... installs
# those of the Debian packages that this machine is missing, with apt-get (through sudo when not
# root), and stops the script with the log's tail when that fails.
velmor_windows_missing() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}

velmor_windows_need() {
    local missing
    mapfile -t missing < <(velmor_windows_missing "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 || {
            echo "error: missing Debian packages and no root or sudo to install them: ${missing[*]}" >&2
            exit 2
        }
        sudo=(sudo)
    fi
    echo "installing Debian packages: ${missing[*]}"
    local log
    log=$(mktemp /tmp/velmor-windows-apt.XXXXXX)
    # Another apt may hold its lock for a while: wait, then try again.
    for _ in 1 2 3 4 5; do
        { "${sudo[@]}" apt-get update -qq &&
            DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
                -o DPkg::Lock::Timeout=120 --no-install-recommends "${missing[@]}"; } >"$log" 2>&1 && break
        grep -q 'Could not get lock' "$log" || break
        sleep 20
    done
    if [ -n "$(velmor_windows_missing "${missing[@]}")" ]; then
        tail -n 20 "$log" >&2
        echo "error: could not install: ${missing[*]} (log: $log)" >&2
        exit 2
    fi
    rm -f "$log"
}
