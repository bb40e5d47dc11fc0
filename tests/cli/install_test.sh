#!/usr/bin/env bash
# Tests `cmake --install` into a scratch prefix: the programs, the man page (the same text as
# --help), and with the desktop app its .desktop file and icon.
# Usage: install_test.sh BUILD_FOLDER GUI_BUILT(0/1)
set -u
build=$1
gui=$2

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >"$prefix/log.txt" 2>&1 ||
    { cat "$prefix/log.txt" >&2; fail "cmake --install failed"; exit 1; }
cli=$prefix/bin/varnelle-cli
[ -x "$cli" ] || fail "no bin/varnelle-cli"
[ "$("$cli" --version)" = "$("$build/src/cli/varnelle-cli" --version)" ] ||
    fail "the installed varnelle-cli is not the built one"

page=$prefix/share/man/man1/varnelle-cli.1
if [ ! -f "$page" ]; then
    fail "no share/man/man1/varnelle-cli.1"
else
    MANWIDTH=200 man -l "$page" >"$prefix/man.txt" 2>"$prefix/man-err.txt" ||
        fail "man cannot show the page: $(cat "$prefix/man-err.txt")"
    # Every option line of every --help is in the page, as printed.
    for command in "" index search; do
        # shellcheck disable=SC2086
        "$cli" $command --help | grep -E '^ +-' | sed 's/ *$//' | while IFS= read -r line; do
            grep -qF -- "$(echo "$line" | sed 's/^ *//')" "$prefix/man.txt" ||
                echo "FAIL: the man page lacks '$line' of '$command --help'" >&2
        done
    done 2>"$prefix/missing.txt"
    [ -s "$prefix/missing.txt" ] && { cat "$prefix/missing.txt" >&2; fail "options missing from the man page"; }
    grep -q '^NAME' "$prefix/man.txt" && grep -q 'varnelle-cli - search DNA' "$prefix/man.txt" ||
        fail "the man page has no NAME section with a summary"
    rm -f "$prefix/man.txt"
fi

desktop=$prefix/share/applications/varnelle.desktop
icon=$prefix/share/icons/hicolor/scalable/apps/varnelle.svg
if [ "$gui" = 1 ]; then
    [ -x "$prefix/bin/varnelle" ] || fail "no bin/varnelle"
    [ -f "$desktop" ] || fail "no share/applications/varnelle.desktop"
    [ -f "$icon" ] || fail "no icon"
    grep -qx 'Exec=varnelle' "$desktop" && grep -qx 'Icon=varnelle' "$desktop" ||
        fail "the .desktop file does not start varnelle with its icon"
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the .desktop file"
    fi
else
    [ ! -e "$prefix/bin/varnelle" ] && [ ! -e "$desktop" ] ||
        fail "a build without the desktop app installed its files"
fi

[ $failures -eq 0 ] || exit 1
echo "install checks passed"
