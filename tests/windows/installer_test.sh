#!/usr/bin/env bash
# The installer under Wine: builds it from packaging/windows/veltrun.nsi around a program, installs
# silently (per user), checks the files, the Start-menu entry and the uninstall entry, plants the
# start-at-log-in value, uninstalls silently and checks that all of it is gone.
# Usage: installer_test.sh <veltrun.nsi> <program.exe> <version> <work folder>
set -euo pipefail
nsi="$1" program="$2" version="$3" work="$4"
mkdir -p "$work"
setup="$work/veltrun-$version-setup.exe"
makensis -V1 -DVERSION="$version" -DAPP_EXE="$program" -DOUT_FILE="$setup" "$nsi"

fail() { echo "installer_test: $*" >&2; exit 1; }
# Every Wine program writes to a file, never to a pipe: Wine's service processes inherit the
# output and outlive the program, so a reader of a pipe would wait for them.
out="$work/wine.out"
wine_quiet() { wine "$@" >/dev/null 2>&1 </dev/null; }
wine_text() { wine "$@" >"$out" 2>/dev/null </dev/null; local rc=$?; tr -d '\r' <"$out"; return $rc; }
win_path() { winepath -u "$1" >"$out" 2>/dev/null </dev/null; cat "$out"; }
reg_has() { wine_quiet reg query "$1" /v "$2"; }
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Veltrun'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

local_appdata="$(wine_text cmd /c echo %LOCALAPPDATA%)"
appdata="$(wine_text cmd /c echo %APPDATA%)"
install_dir="$(win_path "$local_appdata\\Programs\\Veltrun")"
shortcut="$(win_path "$appdata\\Microsoft\\Windows\\Start Menu\\Programs\\Veltrun.lnk")"
[[ -n "$install_dir" && -n "$shortcut" ]] || fail "cannot resolve the user's folders"
rm -rf "$install_dir"

wine_quiet "$setup" /S

[[ -f "$install_dir/veltrun.exe" ]] || fail "veltrun.exe not installed in $install_dir"
[[ -f "$install_dir/uninstall.exe" ]] || fail "no uninstaller"
[[ -f "$shortcut" ]] || fail "no Start-menu entry at $shortcut"
wine_text reg query "$uninstall_key" /v DisplayVersion | grep -q "$version" || fail "uninstall entry lacks version $version"
# The installed program is the real one and starts (it answers --version without a window).
wine_text "$install_dir/veltrun.exe" --version | grep -qx "Veltrun $version" || fail "the installed program does not run"

wine_quiet reg add "$run_key" /v Veltrun /d "\"$local_appdata\\Programs\\Veltrun\\veltrun.exe\"" /f
reg_has "$run_key" Veltrun || fail "could not plant the Run value"
wine_quiet reg add "$run_key" /v OtherProgram /d "other.exe" /f

wine_quiet "$install_dir/uninstall.exe" /S

# The uninstaller copies itself to a temporary folder and runs from there; give it a moment.
for _ in $(seq 100); do [[ -e "$install_dir" ]] || break; sleep 0.1; done
[[ ! -e "$install_dir" ]] || fail "install folder left behind: $(ls -A "$install_dir")"
[[ ! -e "$shortcut" ]] || fail "Start-menu entry left behind"
! reg_has "$run_key" Veltrun || fail "Run value left behind"
reg_has "$run_key" OtherProgram || fail "the uninstaller removed another program's Run value"
! wine_quiet reg query "$uninstall_key" || fail "uninstall entry left behind"
wine_quiet reg delete "$run_key" /v OtherProgram /f
echo "installer_test: install and uninstall OK"
