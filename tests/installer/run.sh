#!/usr/bin/env bash
# The packages a Windows user gets, under Wine, each case in a fresh Wine prefix:
#
#   install    a silent install (/S) puts the program, the shortcut and the uninstall
#              entry in the user's own places, without elevation, and starts nothing;
#              the entry, the installer and the program name one publisher and one
#              copyright line, the build's;
#              the installed program starts from its installed path, serves its page
#              and, asked to exit, exits with status 0
#   upgrade    a silent install of a newer version over a running, connected copy:
#              the copy quits in order (status 0, proxy off, core ended), the user's
#              app_config.json stays as it was, and the new version is started
#              afterwards as start at login starts it (no arguments) and connects
#              again, as the copy before it was connected
#   stale      a silent install over an old copy that does not answer the exit
#              request: that copy is ended by its path (a program of the same name
#              elsewhere keeps running), a program file that cannot be deleted is
#              moved out of the way instead of failing the install, and the new
#              version is started afterwards
#   locked     a silent install over a running, connected copy that fails after the
#              copy quit (a file of the program held open by another program): the
#              installed files are left whole, nothing new or set aside stays beside
#              them, and the copy is started again, connected as it was
#   uninstall  a silent uninstall after a connected copy was killed: the company proxy
#              the user had before is back (the program's remembered setting), the core
#              it left is ended, the files, the shortcut, the entry, the Run value, the
#              log-on net (RunOnce) and the browser profiles in %LOCALAPPDATA%\OrloVPN
#              (one of their files held for a while, as a browser process does) are
#              gone, the data folder stays
#   settings   the uninstaller's window, with "同时删除我的设置" ticked, after a connected
#              copy was killed: the company proxy is back before the data folder that
#              remembered it goes, and nothing beside that folder goes
#   killed-upgrade
#              a silent install over a connected copy that was killed: the company proxy
#              is back, the core ended, the log-on net gone
#   another-copy
#              a silent uninstall while a portable copy from another folder runs
#              connected: its proxy, its core and its log-on net (RunOnce) stay (the
#              installed program's "--restore-proxy" run says so with status 2), and it
#              still quits in order afterwards
#   portable   the zip unpacks to one folder whose program starts and serves its page
#   core-dir   (no Wine) make-dist puts what a core folder holds beside the program,
#              under the names the program looks for, and refuses the stand-in core
#
#   bash tests/installer/run.sh BIN_DIR [CASE...]   (BIN_DIR: build/windows/bin; all cases
#                                                    when none is named)
#
# Builds both packages (scripts/make-dist.sh) from BIN_DIR's build into
# build/installer-test/, and a "newer" installer of the same files. Whole-program runs
# use the fixed ports 19090/17890: the suite holds /tmp/orlo-fixed-ports.lock while
# it runs. Every wait is bounded; the last line is "N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
self=$root/tests/installer/run.sh
work=$root/build/installer-test

# --- One case, inside its own prefix (started by the loop at the bottom) ----------------

if [ "${1:-}" = --case ]; then
  case_name=$2
  bin=$3
  case_dir=$work/$case_name
  failures=0
  P=$bin/installer_probe.exe
  export LC_ALL=C.UTF-8

  fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }
  note() { echo "  $*"; }
  expect_eq() {  # what, actual, expected
    if [ "$2" == "$3" ]; then note "ok: $1"; else fail "$1: got '$2', want '$3'"; fi
  }
  # Polls COMMAND every 0.2 s until it succeeds or SECONDS pass; false on time-out.
  wait_for() {
    local seconds=$1
    shift
    local end=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
      [ "$SECONDS" -lt "$end" ] || return 1
      sleep 0.2
    done
  }
  probe() { wine "$P" "$@" 2>/dev/null | tr -d '\r'; }
  win_var() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
  unix_path() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }
  # A registry value's data as `reg query` prints it; status 1 when it is missing.
  reg_get() {
    local out
    out=$(wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r') || return 1
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p" <<<"$out" | head -1
    grep -q "REG_" <<<"$out"
  }
  reg_missing() { ! wine reg query "$1" /v "$2" >/dev/null 2>&1; }
  key_missing() { ! wine reg query "$1" >/dev/null 2>&1; }

  readonly INET='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
  readonly UNINST='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrloVPN'
  readonly RUN='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
  readonly RUN_ONCE='HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce'
  version=$(cat "$work/version")
  newer=$(cat "$work/newer-version")
  setup=$work/dist/OrloVPN-Setup-$version.exe
  setup_newer=$work/dist-newer/OrloVPN-Setup-$newer.exe
  stage_exe=$work/stage/OrloVPN.exe

  local_app=$(win_var LOCALAPPDATA)
  roaming=$(win_var APPDATA)
  install_win="$local_app\\Programs\\OrloVPN"
  exe_win="$install_win\\OrloVPN.exe"
  install_dir=$(unix_path "$install_win")
  data_dir=$(unix_path "$roaming\\OrloVPN")
  shortcut=$(unix_path "$roaming\\Microsoft\\Windows\\Start Menu\\Programs")/"Orlo VPN.lnk"

  proxy_on() { [ "$(reg_get "$INET" ProxyEnable)" = 0x1 ] && [ "$(reg_get "$INET" ProxyServer)" = 127.0.0.1:17890 ]; }
  # Off is ProxyEnable 0 or no ProxyEnable at all (WinINet reads a missing value as 0):
  # switching off puts back what the user had, and a fresh prefix has no value.
  proxy_off() { case "$(reg_get "$INET" ProxyEnable)" in ""|0x0) true ;; *) false ;; esac; }
  running_at() { [ "$(probe count-path "$1")" != 0 ]; }
  copies_at() { [ "$(probe count-path "$1")" = "$2" ]; }
  not_running_at() { [ "$(probe count-path "$1")" = 0 ]; }
  # The user's company proxy, set before Orlo VPN ever ran, and the check that it is
  # back exactly.
  preset_company_proxy() {
    wine reg add "$INET" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
    wine reg add "$INET" /v ProxyServer /t REG_SZ /d proxy.corp.example:8080 /f >/dev/null 2>&1
    wine reg add "$INET" /v ProxyOverride /t REG_SZ /d '*.corp.example;<local>' /f >/dev/null 2>&1
  }
  expect_company_proxy() {  # when
    expect_eq "ProxyEnable $1" "$(reg_get "$INET" ProxyEnable)" 0x1
    expect_eq "ProxyServer $1" "$(reg_get "$INET" ProxyServer)" proxy.corp.example:8080
    expect_eq "ProxyOverride $1" "$(reg_get "$INET" ProxyOverride)" '*.corp.example;<local>'
  }
  # A connected copy of the installed program, killed with its watcher as a power cut
  # would end them: it leaves the proxy on, its core running and the log-on net in place.
  connect_and_kill() {
    start_win "$exe_win" --auto-connect
    local program=$started_pid
    wait_for 40 proxy_on || fail "the installed copy never connected"
    expect_eq "the log-on net while connected" "$(reg_get "$RUN_ONCE" OrloVPN)" "\"$exe_win\" --restore-proxy"
    wait_for 10 copies_at "$exe_win" 2 || fail "no watcher beside the connected copy"
    expect_eq "copies killed (the program and its watcher)" "$(probe terminate "$exe_win")" 2
    wait_exit "$program" 30
    expect_eq "the killed copy's exit status" "$exited" 9
    proxy_on && note "ok: the killed copy left the system proxy on" || fail "precondition: proxy not left on"
    running_at "$install_win\\brevane-core.exe" && note "ok: the killed copy left its core running" ||
      fail "precondition: no core left running"
  }

  # Starts a Windows program by its Windows path, through the probe, whose own exit
  # status is the program's as Windows reports it; the probe's Linux pid is in
  # $started_pid.
  start_win() {
    wine "$P" run "$@" >>"$case_dir/programs.log" 2>&1 &
    started_pid=$!
  }
  # Waits at most SECONDS for a started program to end and puts its exit status in
  # $exited; 124 when it is still running then (it is killed). Runs in this shell, not
  # in a $(...) subshell: only this shell can collect its child's status.
  wait_exit() {
    local pid=$1 seconds=$2
    if ! wait_for "$seconds" bash -c "! kill -0 $pid"; then
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      exited=124
      return
    fi
    wait "$pid"
    exited=$?
  }
  # The page URL the program opened last (the stand-in browser records it).
  page_url() {
    wait_for 40 grep -q 'http://127.0.0.1:' "$ORLO_WINE_BROWSER_LOG" || return 1
    grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$ORLO_WINE_BROWSER_LOG" | tail -1
  }
  pages_opened() {
    local n
    n=$(grep -c 'http://127.0.0.1:' "$ORLO_WINE_BROWSER_LOG" 2>/dev/null)
    echo "${n:-0}"
  }
  more_pages_than() { [ "$(pages_opened)" -gt "$1" ]; }
  # The copy the installer started again after a silent upgrade: it runs from the
  # installed path with the arguments of a start at login (none), opens its page (a
  # new one: the stand-in browser records more pages than PAGES_BEFORE), serves it,
  # and quits when asked.
  # Connected: whether it must connect again, as the copy before it was when the
  # installer asked it to quit (else it must not).
  expect_started_again() {  # pages_before, connected|idle
    wait_for 30 running_at "$exe_win" || { fail "the program was not started again after the install"; return; }
    expect_eq "copies running from the installed path" "$(probe count-copies "$exe_win")" 1
    expect_eq "its command line (as start at login has it)" "$(probe command-line "$exe_win")" "\"$exe_win\""
    wait_for 40 more_pages_than "$1" || fail "the started copy opened no page"
    serves_page "$(page_url)" && note "ok: the started copy serves its page" || fail "the started copy serves no page"
    if [ "$2" = connected ]; then
      wait_for 40 proxy_on && note "ok: the started copy connected again, as the copy before it was" ||
        fail "the started copy did not connect again"
    else
      # A connect comes before the page is opened: by now it would show.
      proxy_off && note "ok: the started copy did not connect" || fail "the started copy connected"
    fi
    probe request-exit
    expect_eq "the started copy hears the exit request" "$?" 0
    wait_for 30 not_running_at "$exe_win" || fail "the started copy did not quit"
  }
  # Holds the Windows file PATH open, as another program would, until `release_file`;
  # returns once it is held.
  hold_file() {  # path
    touch "$case_dir/held"
    wine "$P" hold-file "$1" "$(winepath -w "$case_dir/held" 2>/dev/null | tr -d '\r')" >"$case_dir/holder.out" 2>&1 &
    holder=$!
    wait_for 30 grep -q held "$case_dir/holder.out" || fail "could not hold $1: $(cat "$case_dir/holder.out")"
  }
  release_file() {
    rm -f "$case_dir/held"
    wait_exit "$holder" 30
  }
  serves_page() {  # url
    local page
    page=$(curl -fsS --max-time 5 "$1" 2>/dev/null) && [[ "$page" == *'<title>Orlo VPN</title>'* ]]
  }
  silent_install() {  # setup.exe
    wine "$1" /S >>"$case_dir/programs.log" 2>&1
  }
  # The stand-in core beside the installed program, as a user puts the real one there
  # (it is never in a package), and a configuration whose every service address is
  # loopback, with one rule to recognise it by.
  prepare_core_and_config() {
    cp "$bin/testcore.exe" "$install_dir/brevane-core.exe"
    mkdir -p "$data_dir"
    cat >"$data_dir/app_config.json" <<'JSON'
{
  "apiBaseURL": "http://127.0.0.1:9",
  "serverIP": "127.0.0.1",
  "serverPort": 8443,
  "uuid": "1b671a64-40d5-491e-99b0-da01ff1f3341",
  "mode": "rule",
  "customRules": [{ "pattern": "kept-across-upgrades.example", "action": "DIRECT" }]
}
JSON
  }

  case $case_name in
  install)
    silent_install "$setup"
    expect_eq "silent install status" "$?" 0
    expect_eq "copies a first install starts" "$(probe count-path "$exe_win")" 0
    cmp -s "$stage_exe" "$install_dir/OrloVPN.exe" && note "ok: the stripped program is installed" ||
      fail "OrloVPN.exe missing or not the packaged one in $install_dir"
    for f in uninstall.exe CORE-FILES.txt THIRD-PARTY-NOTICES.txt; do
      [ -f "$install_dir/$f" ] && note "ok: $f installed" || fail "$f missing in $install_dir"
    done
    [ -f "$shortcut" ] && note "ok: Start-menu shortcut" || fail "no shortcut at $shortcut"
    # A .lnk keeps its target's path as text (UTF-16 or ANSI).
    link_text=$( { strings -a "$shortcut"; strings -el "$shortcut"; } 2>/dev/null)
    [[ "${link_text,,}" == *"${exe_win,,}"* ]] && note "ok: the shortcut starts the installed program" ||
      fail "the shortcut does not point at $exe_win"
    expect_eq DisplayName "$(reg_get "$UNINST" DisplayName)" "Orlo VPN"
    expect_eq DisplayVersion "$(reg_get "$UNINST" DisplayVersion)" "$version"
    # One publisher and one copyright line, the build's (CMakeLists.txt), in the
    # uninstall entry, the installer's own version record and the program's.
    info=$(dirname "$bin")/src/generated/product_info.nsh
    publisher=$(sed -n 's/^!define PUBLISHER "\(.*\)"$/\1/p' "$info")
    copyright=$(sed -n 's/^!define COPYRIGHT "\(.*\)"$/\1/p' "$info")
    [ -n "$publisher" ] && [ -n "$copyright" ] || fail "no publisher or copyright line in $info"
    expect_eq Publisher "$(reg_get "$UNINST" Publisher)" "$publisher"
    setup_win=$(winepath -w "$setup" 2>/dev/null | tr -d '\r')
    expect_eq "the installer's CompanyName" "$(probe version-string "$setup_win" CompanyName)" "$publisher"
    expect_eq "the installer's LegalCopyright" "$(probe version-string "$setup_win" LegalCopyright)" "$copyright"
    expect_eq "the program's CompanyName" "$(probe version-string "$exe_win" CompanyName)" "$publisher"
    expect_eq "the program's LegalCopyright" "$(probe version-string "$exe_win" LegalCopyright)" "$copyright"
    expect_eq DisplayIcon "$(reg_get "$UNINST" DisplayIcon)" "$exe_win,0"
    expect_eq InstallLocation "$(reg_get "$UNINST" InstallLocation)" "$install_win"
    expect_eq UninstallString "$(reg_get "$UNINST" UninstallString)" "\"$install_win\\uninstall.exe\""
    expect_eq QuietUninstallString "$(reg_get "$UNINST" QuietUninstallString)" "\"$install_win\\uninstall.exe\" /S"
    expect_eq NoModify "$(reg_get "$UNINST" NoModify)" 0x1
    expect_eq NoRepair "$(reg_get "$UNINST" NoRepair)" 0x1
    estimated=$(($(reg_get "$UNINST" EstimatedSize)))
    actual_kb=$(($(du -cb "$install_dir"/* | tail -1 | cut -f1) / 1024))
    if [ "$estimated" -ge $((actual_kb - 8)) ] && [ "$estimated" -le $((actual_kb + 8)) ]; then
      note "ok: EstimatedSize $estimated KB (files: $actual_kb KB)"
    else
      fail "EstimatedSize $estimated KB, files take $actual_kb KB"
    fi
    # Per user, no elevation: the setup program asks for none, and nothing went to
    # the machine-wide places.
    manifest=$(strings -a "$setup" | grep requestedExecutionLevel)
    [[ "$manifest" == *'requestedExecutionLevel level="asInvoker"'* ]] &&
      note "ok: the installer runs as invoker" || fail "the installer's manifest asks for elevation"
    key_missing 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrloVPN' &&
      note "ok: nothing in HKLM" || fail "an uninstall entry in HKLM"

    start_win "$exe_win"
    program=$started_pid
    url=$(page_url) || fail "the installed program opened no page"
    if [ -n "${url:-}" ]; then
      serves_page "$url" && note "ok: the installed program serves its page" || fail "no page at $url"
    fi
    expect_eq "copies running from the installed path" "$(probe count-copies "$exe_win")" 1
    probe request-exit
    expect_eq "the exit request is heard" "$?" 0
    wait_exit "$program" 30
    expect_eq "the program's exit status" "$exited" 0
    ;;

  upgrade)
    silent_install "$setup" || fail "first install failed"
    prepare_core_and_config
    start_win "$exe_win" --auto-connect
    program=$started_pid
    wait_for 40 proxy_on || fail "the installed copy never connected"
    running_at "$install_win\\brevane-core.exe" || fail "no core running beside the installed copy"
    old_core=$(probe pids "$install_win\\brevane-core.exe")
    config_before=$(cat "$data_dir/app_config.json")
    pages_before=$(pages_opened)

    silent_install "$setup_newer"
    expect_eq "upgrade over a running copy: status" "$?" 0
    # Status 0 is the program's own orderly exit (its disconnect switched the proxy off
    # and ended the core; the scenarios under tests/wine see the proxy off after an exit
    # request); the installer's forced end gives 1. The new version connects again at
    # once, so the proxy and a core are the new copy's by now: the old core is looked
    # for by its process id.
    wait_exit "$program" 30
    expect_eq "the running copy quit in order (its exit status)" "$exited" 0
    grep -qxF "$old_core" <(probe pids "$install_win\\brevane-core.exe") &&
      fail "the old copy's core ($old_core) is still running" || note "ok: the old copy's core ($old_core) ended"
    expect_eq "DisplayVersion after the upgrade" "$(reg_get "$UNINST" DisplayVersion)" "$newer"
    cmp -s "$stage_exe" "$install_dir/OrloVPN.exe" || fail "the upgraded OrloVPN.exe is not the packaged one"
    expect_eq "app_config.json kept byte for byte" "$(cat "$data_dir/app_config.json")" "$config_before"
    grep -q kept-across-upgrades.example "$data_dir/app_config.json" || fail "the user's rule is gone"
    [ -f "$install_dir/brevane-core.exe" ] && note "ok: the user's core stays" || fail "the user's core was removed"
    ls "$install_dir"/*.old >/dev/null 2>&1 && fail "files were moved aside: $(ls "$install_dir")"
    expect_started_again "$pages_before" connected
    ;;

  stale)
    silent_install "$setup" || fail "first install failed"
    # An older copy that knows no exit request, running from the installed path, and a
    # program of the same name elsewhere: both are the stand-in program, which runs
    # while its ".hold" file exists. A third process keeps the installed file mapped as
    # an image, as a running program keeps its own file: Windows (and Wine) then refuse
    # to delete it but let it be renamed.
    elsewhere_win='C:\elsewhere\OrloVPN.exe'
    elsewhere=$(unix_path "$elsewhere_win")
    mkdir -p "$(dirname "$elsewhere")"
    for target in "$install_dir/OrloVPN.exe" "$elsewhere"; do
      cp "$bin/orlo_standin.exe" "$target"
      touch "$target.hold"
    done
    start_win "$exe_win"
    old_copy=$started_pid
    start_win "$elsewhere_win"
    other=$started_pid
    touch "$case_dir/mapped"
    wine "$P" hold-image "$exe_win" "$(winepath -w "$case_dir/mapped" | tr -d '\r')" >>"$case_dir/programs.log" 2>&1 &
    holder=$!
    wait_for 30 test -f "$install_dir/OrloVPN.exe.args" -a -f "$elsewhere.args" || fail "the stand-ins did not start"
    running_at "$exe_win" || fail "no copy runs from the installed path"

    pages_before=$(pages_opened)
    begun=$SECONDS
    silent_install "$setup_newer"
    expect_eq "install over a copy that does not answer: status" "$?" 0
    note "the install took $((SECONDS - begun)) s (it gives the copy time to quit before ending it)"
    wait_exit "$old_copy" 30
    expect_eq "the old copy was ended by force (the installer's exit code)" "$exited" 1
    kill -0 "$other" 2>/dev/null && note "ok: the program of the same name elsewhere still runs" ||
      fail "the program of the same name elsewhere was ended"
    cmp -s "$stage_exe" "$install_dir/OrloVPN.exe" && note "ok: the new program is in place" ||
      fail "OrloVPN.exe is not the packaged one"
    [ -f "$install_dir/OrloVPN.exe.1.old" ] && note "ok: the file in use was moved aside" ||
      fail "no OrloVPN.exe.1.old: $(ls "$install_dir")"
    expect_eq "DisplayVersion" "$(reg_get "$UNINST" DisplayVersion)" "$newer"
    rm -f "$elsewhere.hold" "$case_dir/mapped"
    wait_exit "$other" 30
    expect_eq "the other program's own exit" "$exited" 0
    wait_exit "$holder" 30
    expect_started_again "$pages_before" idle
    ;;

  locked)
    silent_install "$setup" || fail "first install failed"
    prepare_core_and_config
    # The installed files, told from the package's by a mark.
    echo "the installed one" >>"$install_dir/CORE-FILES.txt"
    notes_before=$(cat "$install_dir/CORE-FILES.txt")
    start_win "$exe_win" --auto-connect
    program=$started_pid
    wait_for 40 proxy_on || fail "the installed copy never connected"
    pages_before=$(pages_opened)
    # Another program holds a file of the installed program open: it can be neither
    # replaced nor moved aside.
    hold_file "$install_win\\THIRD-PARTY-NOTICES.txt"

    silent_install "$setup_newer"
    status=$?
    [ "$status" != 0 ] && note "ok: the install fails (status $status)" || fail "the install succeeded with a file held"
    wait_exit "$program" 30
    expect_eq "the running copy quit in order (its exit status)" "$exited" 0
    expect_eq "the installed files are left whole (the mark)" "$(cat "$install_dir/CORE-FILES.txt")" "$notes_before"
    left=$(cd "$install_dir" && ls -A | grep -E '\.(new|old)$')
    expect_eq "new or old files left beside the program" "$left" ""
    expect_eq "DisplayVersion after the failed install" "$(reg_get "$UNINST" DisplayVersion)" "$version"
    # The copy it ended runs again, connected as it was.
    expect_started_again "$pages_before" connected
    release_file
    ;;

  uninstall)
    silent_install "$setup" || fail "install failed"
    prepare_core_and_config
    preset_company_proxy
    start_win "$exe_win" --auto-connect
    program=$started_pid
    wait_for 40 proxy_on || fail "the installed copy never connected"
    url=$(page_url) || fail "no page URL"
    # Start at login, switched on through the page's own route.
    port=${url#http://127.0.0.1:}
    port=${port%%/*}
    curl -fsS --max-time 5 -X POST -H "X-Local-Token: ${url##*token=}" -d '{"enabled":true}' \
      "http://127.0.0.1:$port/local/api/autostart" >/dev/null || fail "the autostart route failed"
    expect_eq "Run value before" "$(reg_get "$RUN" OrloVPN)" "\"$exe_win\""

    # The browser profiles, as the program's web view and app window leave them, and a
    # folder of someone else's beside them.
    local_data=$(unix_path "$local_app\\OrloVPN")
    mkdir -p "$local_data/webview2/EBWebView/Default" "$local_data/browser/Default" "$local_data-notes"
    echo cache >"$local_data/webview2/EBWebView/Default/Cookies"
    echo cache >"$local_data/browser/Default/History"
    echo keep >"$local_data-notes/notes.txt"
    wait_for 10 copies_at "$exe_win" 2 || fail "no watcher beside the connected copy"
    expect_eq "copies killed (the program and its watcher)" "$(probe terminate "$exe_win")" 2
    wait_exit "$program" 30
    expect_eq "the killed copy's exit status" "$exited" 9
    proxy_on && note "ok: the killed copy left the system proxy on" || fail "precondition: proxy not left on"
    running_at "$install_win\\brevane-core.exe" && note "ok: the killed copy left its core running" ||
      fail "precondition: no core left running"
    # A browser process of the web view that still holds a file of its profile for a
    # moment after the program has ended.
    hold_file "$local_app\\OrloVPN\\webview2\\EBWebView\\Default\\Cookies"

    wine "$install_win\\uninstall.exe" /S >>"$case_dir/programs.log" 2>&1
    expect_eq "silent uninstall status" "$?" 0
    # The uninstaller runs on from a copy of itself in %TEMP%; its last steps are the
    # entry, the Run value and the browser profiles.
    wait_for 60 bash -c "! test -d '$install_dir'" || true
    wait_for 30 key_missing "$UNINST" || true
    # It has tried to remove the profiles by now; the browser process lets go.
    release_file
    wait_for 30 reg_missing "$RUN" OrloVPN || true
    wait_for 20 bash -c "! test -e '$local_data'" || true
    # The killed copy's remembered setting is back, as its next start would have put it.
    expect_company_proxy "after the uninstall"
    reg_missing "$RUN_ONCE" OrloVPN && note "ok: the log-on net removed" || fail "the RunOnce value is still there"
    expect_eq "cores left running" "$(probe count-path "$install_win\\brevane-core.exe")" 0
    [ ! -e "$install_dir" ] && note "ok: program folder removed" || fail "left in $install_dir: $(ls -A "$install_dir")"
    [ ! -e "$shortcut" ] && note "ok: shortcut removed" || fail "the shortcut is still there"
    key_missing "$UNINST" && note "ok: uninstall entry removed" || fail "the uninstall entry is still there"
    reg_missing "$RUN" OrloVPN && note "ok: Run value removed" || fail "the Run value is still there"
    grep -q kept-across-upgrades.example "$data_dir/app_config.json" 2>/dev/null &&
      note "ok: the data folder and app_config.json stay" || fail "the data folder or app_config.json is gone"
    [ ! -e "$local_data" ] && note "ok: the browser profiles are removed, also with a file held for a while" ||
      fail "left in $local_data: $(ls -AR "$local_data")"
    [ -f "$local_data-notes/notes.txt" ] && note "ok: a folder beside them stays" || fail "$local_data-notes was removed"
    ;;

  settings)
    silent_install "$setup" || fail "install failed"
    # A copy killed while connected: the file that remembers the company proxy is in
    # the data folder that goes.
    prepare_core_and_config
    preset_company_proxy
    connect_and_kill
    [ -f "$data_dir/user_proxy_setting.json" ] || fail "precondition: no remembered setting in $data_dir"
    mkdir -p "$data_dir-backup"
    echo keep >"$data_dir-backup/app_config.json"
    wine "$install_win\\uninstall.exe" >>"$case_dir/programs.log" 2>&1 &
    uninstaller=$!
    probe uninstall-removing-settings
    expect_eq "the uninstaller's window: box ticked, uninstalled, closed" "$?" 0
    wait_exit "$uninstaller" 30
    expect_company_proxy "after the uninstall that removed the settings"
    expect_eq "cores left running" "$(probe count-path "$install_win\\brevane-core.exe")" 0
    [ ! -e "$data_dir" ] && note "ok: the data folder is removed" || fail "the data folder stays: $(ls -A "$data_dir")"
    [ -f "$data_dir-backup/app_config.json" ] && note "ok: a folder beside it stays" ||
      fail "$data_dir-backup was removed as well"
    [ ! -e "$install_dir" ] && note "ok: program folder removed" || fail "left in $install_dir: $(ls -A "$install_dir")"
    key_missing "$UNINST" && note "ok: uninstall entry removed" || fail "the uninstall entry is still there"
    ;;

  killed-upgrade)
    # An install over a copy that was killed while connected: the installer's clean-up
    # puts the user's own proxy back, not only switches ours off.
    silent_install "$setup" || fail "first install failed"
    prepare_core_and_config
    preset_company_proxy
    connect_and_kill
    silent_install "$setup_newer"
    expect_eq "install over a killed copy: status" "$?" 0
    expect_company_proxy "after the install"
    reg_missing "$RUN_ONCE" OrloVPN && note "ok: the log-on net removed" || fail "the RunOnce value is still there"
    expect_eq "cores left running" "$(probe count-path "$install_win\\brevane-core.exe")" 0
    expect_eq "DisplayVersion" "$(reg_get "$UNINST" DisplayVersion)" "$newer"
    ;;

  another-copy)
    silent_install "$setup" || fail "install failed"
    prepare_core_and_config
    preset_company_proxy
    portable_win='C:\portable\OrloVPN\OrloVPN.exe'
    target=$(unix_path 'C:\portable')
    mkdir -p "$target"
    unzip -q "$work/dist/OrloVPN-$version-portable.zip" -d "$target" || fail "unzip failed"
    cp "$bin/testcore.exe" "$target/OrloVPN/brevane-core.exe"
    start_win "$portable_win" --auto-connect
    portable=$started_pid
    wait_for 40 proxy_on || fail "the portable copy never connected"
    net="\"$portable_win\" --restore-proxy"
    expect_eq "the portable copy's log-on net" "$(reg_get "$RUN_ONCE" OrloVPN)" "$net"

    wine "$install_win\\uninstall.exe" /S >>"$case_dir/programs.log" 2>&1
    expect_eq "silent uninstall status" "$?" 0
    wait_for 60 bash -c "! test -d '$install_dir'" || fail "the installed program was not removed"
    proxy_on && note "ok: the portable copy's proxy stays on" || fail "the portable copy's proxy was switched"
    expect_eq "the portable copy's log-on net after the uninstall" "$(reg_get "$RUN_ONCE" OrloVPN)" "$net"
    running_at "$portable_win" && note "ok: the portable copy still runs" || fail "the portable copy was ended"
    running_at 'C:\portable\OrloVPN\brevane-core.exe' && note "ok: its core still runs" || fail "its core was ended"

    probe request-exit
    expect_eq "the portable copy hears the exit request" "$?" 0
    wait_exit "$portable" 30
    expect_eq "the portable copy's exit status" "$exited" 0
    expect_company_proxy "after the portable copy quit"
    reg_missing "$RUN_ONCE" OrloVPN && note "ok: its log-on net removed" || fail "the RunOnce value is still there"
    ;;

  portable)
    zip=$work/dist/OrloVPN-$version-portable.zip
    expect_eq "the zip's entries" "$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')" \
      "OrloVPN/ OrloVPN/CORE-FILES.txt OrloVPN/OrloVPN.exe OrloVPN/THIRD-PARTY-NOTICES.txt "
    target=$(unix_path 'C:\portable')
    mkdir -p "$target"
    unzip -q "$zip" -d "$target" || fail "unzip failed"
    cmp -s "$stage_exe" "$target/OrloVPN/OrloVPN.exe" || fail "the zip's OrloVPN.exe is not the stripped program"
    start_win 'C:\portable\OrloVPN\OrloVPN.exe'
    program=$started_pid
    url=$(page_url) || fail "the unpacked program opened no page"
    if [ -n "${url:-}" ]; then
      serves_page "$url" && note "ok: the unpacked program serves its page" || fail "no page at $url"
    fi
    probe request-exit
    expect_eq "the exit request is heard" "$?" 0
    wait_exit "$program" 30
    expect_eq "the program's exit status" "$exited" 0
    key_missing "$UNINST" && note "ok: the portable program installs nothing" || fail "an uninstall entry appeared"
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
  esac
  [ "$failures" -eq 0 ]
  exit
fi

# --- The suite ------------------------------------------------------------------------

bin=$(cd "${1:?usage: tests/installer/run.sh BIN_DIR}" && pwd)
build=$(dirname "$bin")
for f in OrloVPN.exe testcore.exe orlo_standin.exe installer_probe.exe; do
  [ -f "$bin/$f" ] || { echo "installer tests: $bin/$f is missing (build the windows preset first)" >&2; exit 1; }
done

# The fixed ports, held by flock itself (-o: no Wine process started here inherits
# the lock, so none that outlives the suite can keep it).
if [ -z "${ORLO_FIXED_PORTS_HELD:-}" ]; then
  ORLO_FIXED_PORTS_HELD=1 flock -o -w 900 -E 75 /tmp/orlo-fixed-ports.lock bash "$self" "$bin" "${@:2}"
  status=$?
  [ "$status" != 75 ] || echo "installer tests: the fixed ports stayed taken for 15 minutes" >&2
  exit "$status"
fi

rm -rf "$work"
mkdir -p "$work"
suite_start=$SECONDS

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
IFS=. read -r major minor patch <<<"$version"
newer=$major.$minor.$((patch + 1))
echo "$version" >"$work/version"
echo "$newer" >"$work/newer-version"

echo "--- packages (version $version, and $newer for the upgrade)"
bash "$root/scripts/make-dist.sh" --build-dir "$build" --out "$work/dist" || exit 1
cp -r "$build/dist-stage/OrloVPN" "$work/stage"
bash "$root/scripts/make-dist.sh" --build-dir "$build" --out "$work/dist-newer" --version "$newer" >/dev/null || exit 1

# make-dist with a core folder: a made-up core and data files (names in other letter
# case, as the core itself accepts them), then the stand-in core, which it must refuse.
core_dir_case() {
  local dir=$work/core-dir ok=0
  mkdir -p "$dir/core" "$dir/standin"
  head -c 4096 /dev/urandom >"$dir/core/brevane-core.exe"
  echo sites >"$dir/core/GeoSite.dat"
  echo ips >"$dir/core/geoip.metadb"
  echo driver >"$dir/core/wintun.dll"
  bash "$root/scripts/make-dist.sh" --build-dir "$build" --out "$dir/out" --core-dir "$dir/core" >"$dir/log" 2>&1 ||
    { echo "FAIL [core-dir]: make-dist with a core folder failed: $(cat "$dir/log")"; ok=1; }
  local listing
  listing=$(unzip -Z1 "$dir/out/OrloVPN-$version-portable.zip" 2>/dev/null | LC_ALL=C sort | tr '\n' ' ')
  local want="OrloVPN/ OrloVPN/OrloVPN.exe OrloVPN/THIRD-PARTY-NOTICES.txt OrloVPN/brevane-core.exe OrloVPN/geoip.metadb OrloVPN/geosite.dat OrloVPN/wintun.dll "
  [ "$listing" = "$want" ] || { echo "FAIL [core-dir]: the zip holds '$listing', want '$want'"; ok=1; }
  cp "$bin/testcore.exe" "$dir/standin/brevane-core.exe"
  if bash "$root/scripts/make-dist.sh" --build-dir "$build" --out "$dir/refused" --core-dir "$dir/standin" >"$dir/log" 2>&1; then
    echo "FAIL [core-dir]: make-dist packaged the stand-in core"
    ok=1
  fi
  if ls "$dir/refused"/* >/dev/null 2>&1; then
    echo "FAIL [core-dir]: a package was left after the refusal: $(ls "$dir/refused")"
    ok=1
  fi
  return $ok
}

# One freshly booted prefix, never used; each case runs in a copy of its own, which
# is just as fresh and takes seconds instead of a boot's half minute.
echo "--- a fresh Wine prefix"
template=$work/template-prefix
timeout -k 10 300 env WINEPREFIX="$template" bash "$root/scripts/with-wine.sh" true || exit 1

passed=0
failed=0
echo "--- core-dir"
if core_dir_case; then
  passed=$((passed + 1))
  echo "ok - core-dir"
else
  failed=$((failed + 1))
  echo "not ok - core-dir"
fi
cases=("${@:2}")
[ ${#cases[@]} -gt 0 ] || cases=(install upgrade stale locked uninstall settings killed-upgrade another-copy portable)
for name in "${cases[@]}"; do
  echo "--- $name"
  mkdir -p "$work/$name"
  begun=$SECONDS
  cp -a "$template" "$work/$name/prefix"
  # with-wine.sh ends the prefix's Wine processes afterwards.
  if WINEPREFIX=$work/$name/prefix ORLO_WINE_BROWSER_LOG=$work/$name/browser.log \
    timeout -k 10 300 bash "$root/scripts/with-wine.sh" bash "$self" --case "$name" "$bin"; then
    passed=$((passed + 1))
    echo "ok - $name ($((SECONDS - begun)) s)"
    rm -rf "$work/$name/prefix"  # some 700 MB; a failed case keeps its own for a look
  else
    failed=$((failed + 1))
    echo "not ok - $name ($((SECONDS - begun)) s); its programs' output: $work/$name/programs.log"
  fi
done
rm -rf "$template"
echo "installer tests took $((SECONDS - suite_start)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
