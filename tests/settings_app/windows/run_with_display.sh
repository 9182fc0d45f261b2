#!/usr/bin/env bash
# Runs a Windows test program under Wine on a virtual X display, in a Wine prefix of its own: the
# display belongs to the prefix's desktop process, so a prefix shared with display-less tests would
# have none. Usage: run_with_display.sh <wine64> <prefix> <program> [arguments...]
set -euo pipefail
wine=$1
export WINEPREFIX=$2 WINEDEBUG=-all
shift 2
exec xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  wine=$1
  shift
  "$wine" wineboot -i >/dev/null 2>&1
  # Windows draws Thai in the message font through a linked font (Tahoma has Thai glyphs, Segoe UI
  # links Leelawadee UI); Wine'"'"'s own Tahoma has none, so link a Thai font from fonts-thai-tlwg.
  # Wine takes only the first linked font, and Loma has no "●" or "⚠": those two show as boxes here.
  for face in Tahoma "Segoe UI" "MS Shell Dlg" "MS Shell Dlg 2"; do
    "$wine" reg add "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink" \
      /v "$face" /t REG_MULTI_SZ /d "Loma.ttf,Loma" /f >/dev/null 2>&1
  done
  rc=0
  "$wine" "$@" || rc=$?
  "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
  exit $rc' bash "$wine" "$@"
