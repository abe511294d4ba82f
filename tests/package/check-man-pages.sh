#!/bin/bash
# The manual pages render without a warning from groff, and each Cyrillic word of a page comes
# out as written: a page read in the wrong encoding still renders, as mojibake, with no warning.
# usage: check-man-pages.sh MAN PAGE...
set -u
man=$1
shift
export LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80
failed=0
for page in "$@"; do
    name=$(basename "$page")
    if ! warnings=$("$man" --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
        [ -n "$warnings" ]; then
        echo "FAIL $name: groff warns:" >&2
        echo "$warnings" >&2
        failed=1
        continue
    fi
    # Words broken at a line end are joined again before looking for them.
    text=$("$man" -E UTF-8 -l "$page" 2>/dev/null | sed -z 's/‐\n *//g')
    if ! grep -q '^NAME' <<<"$text"; then
        echo "FAIL $name: renders without a NAME section" >&2
        failed=1
        continue
    fi
    missing=0
    while read -r word; do
        grep -qF -- "$word" <<<"$text" || { echo "FAIL $name: \"$word\" does not render" >&2; missing=1; }
    done < <(grep -oP '[\x{0400}-\x{04FF}]+' "$page" | sort -u)
    [ $missing -eq 0 ] && echo "ok   $name" || failed=1
done
exit $failed
