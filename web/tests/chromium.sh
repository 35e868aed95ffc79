#!/bin/sh
# Debian's Chromium for the browser tests, without the address bar's suggestion popups: a
# headless window never shows them, yet each window made for a page would start two renderers
# of its own to draw them. The features go onto the --disable-features list the caller passes
# (Chromium reads only the last such switch).
chromium=${CHROMIUM_BIN:-/usr/bin/chromium}
off=WebUIOmniboxPopup,WebUIOmniboxAimPopup
n=$#
found=
while [ "$n" -gt 0 ]; do
  a=$1
  shift
  case $a in
    --disable-features=*) a="$a,$off" found=1 ;;
  esac
  set -- "$@" "$a"
  n=$((n - 1))
done
[ -n "$found" ] || set -- "$@" "--disable-features=$off"
exec "$chromium" "$@"
