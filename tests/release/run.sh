#!/usr/bin/env bash
# The release `make dist` makes (scripts/make-dist.sh), checked the way a user or a
# distributor checks it:
#
#   unsigned      without a certificate: no signing tool runs and one line says the
#                 packages are not signed; SHA256SUMS holds the three packages and `sha256sum -c` passes; no
#                 program carries a signature; every time in the zip is the commit's,
#                 and so is the program's PE header
#   notices       THIRD-PARTY-NOTICES.txt is beside OrloVPN.exe in the zip, and every
#                 library the link map shows in the program has an entry with the
#                 version the build used; notices missing an entry or naming another
#                 version fail the check
#   symbols       the symbols zip holds OrloVPN.exe with its debug information, the
#                 shipped program's sections byte for byte at the same addresses; an
#                 address read from a crash dump (OrloVPN+offset) resolves to the
#                 program's function and source line as README says; no path of the
#                 build machine is in the program or its symbols
#   signed        a throwaway code-signing certificate (openssl) and a time-stamping
#                 authority on loopback: OrloVPN.exe in the zip, the installer, and the
#                 uninstaller and the program that a silent install under Wine writes
#                 verify with osslsigncode against that certificate as the trusted
#                 root, time-stamped; a copy of the installer with one byte changed
#                 fails; the password is in no command line of openssl or osslsigncode
#                 and in nothing make-dist printed
#   refused       a wrong password, an expired certificate, one not for code signing:
#                 make-dist stops before building (nothing in the build folder is newer
#                 than the attempt), says why, and writes nothing
#   half-signed   the installer's signing fails after the program and the uninstaller
#                 were signed: make-dist fails and leaves none of the version's
#                 packages in the output folder (an earlier run's are gone too)
#   reproducible  the same commit built a second time, from nothing and without any
#                 compiler cache, in a build folder elsewhere: the installer, the zip
#                 and the symbols zip are byte for byte the first build's; a
#                 difference names the first differing file and byte offset
#
#   bash tests/release/run.sh BIN_DIR [CASE...]   (BIN_DIR: build/windows/bin; all cases
#                                                  when none is named)
#
# Works in build/release-test/. The first make-dist run (unsigned, from BIN_DIR's
# build) serves unsigned, notices, symbols and reproducible. Every wait is bounded; the
# last line is "N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
self=$root/tests/release/run.sh
work=$root/build/release-test
export LC_ALL=C.UTF-8

bin=$(cd "${1:?usage: tests/release/run.sh BIN_DIR [CASE...]}" && pwd)
build=$(dirname "$bin")
[ -f "$build/CMakeCache.txt" ] || { echo "release tests: $build is not a configured build" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
epoch=$(git -C "$root" log -1 --format=%ct)
setup_name=OrloVPN-Setup-$version.exe
zip_name=OrloVPN-$version-portable.zip
symbols_name=OrloVPN-$version-symbols.zip
first=$work/first
certs=$work/certificates

failures=0
fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }
note() { echo "  $*"; }
expect_eq() {  # what, actual, expected
  if [ "$2" == "$3" ]; then note "ok: $1"; else fail "$1: got '$2', want '$3'"; fi
}
# Runs make-dist into OUT with the rest of the arguments as its environment; its
# output goes to OUT.log, its status is the function's.
make_dist() {  # out, build, env assignments...
  local out=$1 from=$2
  shift 2
  mkdir -p "$out"
  env "$@" bash "$root/scripts/make-dist.sh" --build-dir "$from" --out "$out" >"$out.log" 2>&1
}
# The PE header's time stamp of an executable (seconds since 1970).
pe_time() {
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tu4 -j$((pe + 8)) -N4 "$1" | tr -d ' '
}
verify() {  # file: osslsigncode's verdict against the test certificate and TSA
  osslsigncode verify -CAfile "$certs/signer.pem" -TSA-CAfile "$certs/tsa.pem" -in "$1" 2>&1
}
# Where two files first differ: "at offset N (0xN)" (cmp counts bytes from 1).
first_difference() {
  local out
  out=$(cmp "$1" "$2" 2>&1)
  if [[ "$out" =~ differ:\ (byte|char)\ ([0-9]+) ]]; then
    local n=$((BASH_REMATCH[2] - 1))
    printf 'at offset %d (0x%x)' "$n" "$n"
  else
    printf '(%s)' "$out"
  fi
}

# --- Cases ------------------------------------------------------------------------------

case_unsigned() {
  # What ran, not what was printed: the signing tools, seen through the recording
  # shims the first make-dist ran with.
  expect_eq "signing tools run without a certificate" "$(cat "$work/first-tools.log" 2>/dev/null)" ""
  grep -q '^make-dist: no SIGN_PFX given: the packages are not signed$' "$first.log" &&
    note "ok: it says the packages are not signed" || fail "no 'not signed' line in: $(cat "$first.log")"
  expect_eq "files made" "$(ls "$first" | LC_ALL=C sort | tr '\n' ' ')" \
    "$(printf '%s\n' "$setup_name" "$zip_name" "$symbols_name" SHA256SUMS | LC_ALL=C sort | tr '\n' ' ')"
  expect_eq "SHA256SUMS names" "$(awk '{print $2}' "$first/SHA256SUMS" | tr '\n' ' ')" \
    "$setup_name $zip_name $symbols_name "
  (cd "$first" && sha256sum --quiet -c SHA256SUMS) && note "ok: sha256sum -c SHA256SUMS" ||
    fail "sha256sum -c SHA256SUMS failed"

  local dir=$work/unsigned
  rm -rf "$dir" && mkdir -p "$dir"
  unzip -q "$first/$zip_name" -d "$dir"
  local f verdict
  for f in "$dir/OrloVPN/OrloVPN.exe" "$first/$setup_name"; do
    verdict=$(osslsigncode verify -in "$f" 2>&1)
    grep -q 'No signature found' <<<"$verdict" && note "ok: $(basename "$f") carries no signature" ||
      fail "$(basename "$f") is signed: $verdict"
  done
  expect_eq "the program's PE time stamp (the commit's time)" "$(pe_time "$dir/OrloVPN/OrloVPN.exe")" "$epoch"
  # zipinfo -T: yyyymmdd.hhmmss in local time; DOS times have two-second steps.
  local want_even want_odd
  want_even=$(TZ=UTC date -d "@$((epoch - epoch % 2))" +%Y%m%d.%H%M%S)
  want_odd=$(TZ=UTC date -d "@$((epoch - epoch % 2 + 2))" +%Y%m%d.%H%M%S)
  for z in "$first/$zip_name" "$first/$symbols_name"; do
    local times
    times=$(TZ=UTC zipinfo -T "$z" | awk '$1 ~ /^[-d]/ {print $7}' | sort -u | tr '\n' ' ')
    if [ "$times" = "$want_even " ] || [ "$times" = "$want_odd " ]; then
      note "ok: every entry of $(basename "$z") has the commit's time ($times)"
    else
      fail "times in $(basename "$z"): '$times', want the commit's ($want_even)"
    fi
  done
}

case_notices() {
  local dir=$work/notices
  rm -rf "$dir" && mkdir -p "$dir"
  expect_eq "the zip's entries" "$(unzip -Z1 "$first/$zip_name" | LC_ALL=C sort | tr '\n' ' ')" \
    "OrloVPN/ OrloVPN/CORE-FILES.txt OrloVPN/OrloVPN.exe OrloVPN/THIRD-PARTY-NOTICES.txt "
  unzip -q "$first/$zip_name" OrloVPN/THIRD-PARTY-NOTICES.txt -d "$dir"
  local notices=$dir/OrloVPN/THIRD-PARTY-NOTICES.txt
  if python3 "$root/scripts/third_party_notices.py" check "$build/OrloVPN.map" "$notices" >"$dir/check.log"; then
    note "ok: an entry for every library in the link map:"
    sed 's/^/    /' "$dir/check.log"
  else
    fail "the notices miss a library of the link map: $(grep MISSING "$dir/check.log")"
  fi
  # An entry's title is the line after its opening rule of "=".
  expect_eq "the entries, in order" "$(tr -d '\r' <"$notices" |
    awk 'rule && $0 != "" && $0 !~ /^=+$/ {print} {rule = ($0 ~ /^=+$/)}' |
    sed -E 's/ [0-9][0-9.]*$//' | tr '\n' '|')" \
    "Boost|nlohmann/json|zlib|MinGW-w64 runtime and winpthreads|GCC runtime libraries|"
  [ "$(head -c3 "$notices" | od -An -tx1 | tr -d ' ')" = efbbbf ] && ! grep -qv $'\r$' "$notices" &&
    note "ok: UTF-8 with a byte-order mark, CRLF line ends" || fail "not UTF-8 with BOM and CRLF"
  grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$notices" && grep -q 'Boost Software License - Version 1.0' "$notices" &&
    note "ok: the runtime library exception and the Boost licence are there in full" ||
    fail "a licence text is missing"

  # The check itself: notices that lack an entry or name another version fail it.
  local boost gcc
  boost=$(grep -m1 -o '^Debian package: libboost[^ ]*' "$notices" | cut -d' ' -f3)
  gcc=$(grep -m1 -o '^Debian package: gcc-mingw[^ ]*' "$notices" | cut -d' ' -f3)
  local mutations=(
    "no Boost entry|/^Debian package: $boost /d|no entry for $boost (namespace boost)"
    "no GCC entry|/^Debian package: $gcc /d|no entry for $gcc (crtbegin.o, crtend.o, libgcc.a, libgcc_eh.a)"
    "an older Boost|s/^(Debian package: $boost) [^\\r]*/\\1 1.0-1/|the entry for $boost says version 1.0-1"
  )
  for m in "${mutations[@]}"; do
    IFS='|' read -r what edit want <<<"$m"
    sed -E "$edit" "$notices" >"$dir/mutated.txt"
    if python3 "$root/scripts/third_party_notices.py" check "$build/OrloVPN.map" "$dir/mutated.txt" >"$dir/mutated.log"; then
      fail "notices with $what pass the check"
    elif grep -qF "MISSING: $want" "$dir/mutated.log"; then
      note "ok: notices with $what fail: $(grep MISSING "$dir/mutated.log" | head -1)"
    else
      fail "notices with $what fail, but not with 'MISSING: $want': $(cat "$dir/mutated.log")"
    fi
  done
}

case_symbols() {
  local dir=$work/symbols
  rm -rf "$dir" && mkdir -p "$dir"
  local folder=OrloVPN-$version-symbols
  expect_eq "the symbols zip's entries" "$(unzip -Z1 "$first/$symbols_name" | LC_ALL=C sort | tr '\n' ' ')" \
    "$folder/ $folder/OrloVPN.exe "
  unzip -q "$first/$symbols_name" -d "$dir"
  unzip -q "$first/$zip_name" OrloVPN/OrloVPN.exe -d "$dir"
  local full=$dir/$folder/OrloVPN.exe shipped=$dir/OrloVPN/OrloVPN.exe
  local objdump=x86_64-w64-mingw32-objdump
  sections() { "$objdump" -h "$1" | awk '$1 ~ /^[0-9]+$/ {print $2, $4}'; }
  # Sections the loader maps, as the shipped program has them.
  local loaded
  loaded=$(sections "$shipped")
  expect_eq "the shipped program's sections keep their addresses in the symbols' copy" \
    "$(sections "$full" | grep -vE '^\.debug_' )" "$loaded"
  local same=1 name vma
  while read -r name vma; do
    [ "$name" = .bss ] && continue
    x86_64-w64-mingw32-objcopy -O binary --only-section="$name" "$shipped" "$dir/a.bin"
    x86_64-w64-mingw32-objcopy -O binary --only-section="$name" "$full" "$dir/b.bin"
    cmp -s "$dir/a.bin" "$dir/b.bin" || { same=; fail "section $name differs $(first_difference "$dir/a.bin" "$dir/b.bin")"; }
  done <<<"$loaded"
  [ -n "$same" ] && note "ok: every loaded section is byte for byte the shipped one"
  expect_eq "the same PE time stamp" "$(pe_time "$full")" "$(pe_time "$shipped")"
  "$objdump" -h "$full" | grep -q ' \.debug_line ' && "$objdump" -h "$full" | grep -q ' \.debug_info ' &&
    note "ok: the symbols' copy has line tables and debug information" || fail "no .debug_line/.debug_info in $full"
  "$objdump" -h "$shipped" | grep -q ' \.debug_' && fail "the shipped program keeps debug sections"

  # README's way: a dump names a frame OrloVPN+<offset>; the offset plus the image
  # base is the address addr2line reads. The offset here is one inside a known function.
  local base addr offset resolved
  base=$("$objdump" -p "$full" | awk '$1 == "ImageBase" {print "0x" $2}')
  addr=$(x86_64-w64-mingw32-nm -C "$full" | awk '/ [Tt] orlo::VPNManager::Connect\(/ {print "0x" $1; exit}')
  if [ -z "$addr" ]; then
    fail "no orlo::VPNManager::Connect in the symbols"
  else
    offset=$(printf '0x%x' $((addr - base)))
    # -i: the chain of inlined calls, the outermost function last.
    resolved=$(x86_64-w64-mingw32-addr2line -f -C -i -e "$full" "$(printf '0x%x' $((base + offset)))" | tail -2 | tr '\n' ' ')
    note "OrloVPN+$offset -> $resolved"
    [[ "$resolved" == "orlo::VPNManager::Connect("*" /orlovpn/src/manager/connection_lifecycle.cpp:"[0-9]*" " ]] &&
      note "ok: the offset resolves to VPNManager::Connect in its source file" ||
      fail "OrloVPN+$offset resolves to '$resolved'"
  fi

  # No path of this machine: the checkout's and the build folder's.
  local f p clean=1
  for f in "$shipped" "$full"; do
    for p in "$root" "$build"; do
      if grep -qaF "$p" "$f"; then clean=; fail "$(basename "$(dirname "$f")")/OrloVPN.exe holds the path $p"; fi
    done
  done
  [ -z "$clean" ] || note "ok: neither copy holds $root or $build"
}

case_signed() {
  local dir=$work/signed shims=$work/signed/shims
  rm -rf "$dir" && mkdir -p "$dir" "$shims"
  # openssl and osslsigncode as make-dist and makensis call them, each call's command
  # line recorded.
  for tool in openssl osslsigncode; do
    printf '#!/bin/sh\nprintf "%%s\\n" "$0 $*" >>"%s"\nexec %s "$@"\n' "$dir/command-lines" "$(command -v "$tool")" >"$shims/$tool"
    chmod +x "$shims/$tool"
  done
  local url
  python3 "$root/tests/release/timestamp_server.py" "$certs" >"$dir/tsa-url" 2>"$dir/tsa.log" &
  tsa=$!  # the suite's exit ends it too
  for _ in $(seq 1 150); do [ -s "$dir/tsa-url" ] && break; sleep 0.2; done
  url=$(head -1 "$dir/tsa-url")
  [ -n "$url" ] || { fail "the time-stamping authority did not start: $(cat "$dir/tsa.log")"; return; }
  rm -f "$certs/queries"

  make_dist "$dir/dist" "$build" PATH="$shims:$PATH" SIGN_PFX="$certs/signer.pfx" \
    SIGN_PASS_FILE="$certs/pass.txt" SIGN_TIMESTAMP_URL="$url"
  expect_eq "make-dist with a certificate: status" "$?" 0
  kill "$tsa"
  wait "$tsa" 2>/dev/null
  tsa=
  local password
  password=$(head -1 "$certs/pass.txt")
  grep -qF "$password" "$dir/dist.log" && fail "make-dist printed the password"
  grep -qF "$password" "$dir/command-lines" && fail "a command line holds the password: $(grep -F "$password" "$dir/command-lines")"
  grep -q 'pass' "$dir/command-lines" && note "the password travels as: $(grep -o -- '-\(passin\|readpass\) [^ ]*' "$dir/command-lines" | sort -u | tr '\n' ' ')"
  expect_eq "signings (program, uninstaller, installer)" "$(grep -c '^[^ ]*osslsigncode sign ' "$dir/command-lines")" 3
  expect_eq "time stamps fetched" "$(wc -l <"$certs/queries" 2>/dev/null | tr -d ' ')" 3

  unzip -q "$dir/dist/$zip_name" -d "$dir/unzipped"
  (cd "$dir/dist" && sha256sum --quiet -c SHA256SUMS) && note "ok: SHA256SUMS holds the signed files' hashes" ||
    fail "SHA256SUMS does not match the signed files"
  local f
  for f in "$dir/unzipped/OrloVPN/OrloVPN.exe" "$dir/dist/$setup_name"; do
    check_signature "$f"
  done

  # One byte changed in the middle of the installer (its compressed payload).
  cp "$dir/dist/$setup_name" "$dir/tampered.exe"
  local size at
  size=$(stat -c %s "$dir/tampered.exe")
  at=$((size / 2))
  printf "$(printf '\\%03o' $(( $(od -An -tu1 -j$at -N1 "$dir/tampered.exe") ^ 0x55 )))" |
    dd of="$dir/tampered.exe" bs=1 seek=$at conv=notrunc status=none
  cmp -s "$dir/tampered.exe" "$dir/dist/$setup_name" && fail "the copy was not changed"
  if verify "$dir/tampered.exe" >"$dir/tampered.log"; then
    fail "the installer with byte $at changed verifies"
  else
    grep -q MISMATCH "$dir/tampered.log" && note "ok: with byte $at changed, the installer fails verification (digest mismatch)" ||
      fail "the changed installer fails, but not for its digest: $(tail -3 "$dir/tampered.log")"
  fi

  # Installed silently under Wine: the uninstaller the installer wrote, and the program.
  local prefix=$dir/prefix
  WINEPREFIX=$prefix ORLO_WINE_BROWSER_LOG=$dir/browser.log timeout -k 10 600 \
    bash "$root/scripts/with-wine.sh" bash -c '
      set -u
      wine "$1" /S >"$2/install.log" 2>&1 || { echo "install status $?"; exit 1; }
      dir=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d "\r")\\Programs\\OrloVPN" 2>/dev/null | tr -d "\r")
      # The uninstaller may be written a moment after the installer returned.
      for _ in $(seq 1 100); do [ -f "$dir/uninstall.exe" ] && break; sleep 0.2; done
      cp "$dir/uninstall.exe" "$dir/OrloVPN.exe" "$dir/THIRD-PARTY-NOTICES.txt" "$2/"' _ \
    "$dir/dist/$setup_name" "$dir" >"$dir/wine.log" 2>&1 ||
    fail "the silent install under Wine failed: $(cat "$dir/wine.log")"
  if [ -f "$dir/uninstall.exe" ]; then
    check_signature "$dir/uninstall.exe"
    check_signature "$dir/OrloVPN.exe"
    cmp -s "$dir/THIRD-PARTY-NOTICES.txt" "$dir/unzipped/OrloVPN/THIRD-PARTY-NOTICES.txt" &&
      note "ok: the install puts the same THIRD-PARTY-NOTICES.txt beside the program" ||
      fail "the installed THIRD-PARTY-NOTICES.txt is not the zip's"
  else
    fail "no uninstall.exe in the installed program's folder"
  fi
  rm -rf "$prefix"
}

check_signature() {  # file
  local log=$work/signed/verify-$(basename "$1").log
  if verify "$1" >"$log" && grep -q 'Signature verification: ok' "$log" &&
    grep -q 'Timestamp Server Signature verification: ok' "$log" &&
    grep -q '^Message digest algorithm  : SHA256' "$log" &&
    grep -q 'Subject: /CN=Orlo VPN test signer' "$log"; then
    note "ok: $(basename "$1") verifies: SHA-256, the test signer, time-stamped"
  else
    fail "$(basename "$1") does not verify: $(grep -iE 'fail|error|mismatch|no signature' "$log" | head -3)"
  fi
}

case_refused() {
  local dir=$work/refused
  rm -rf "$dir" && mkdir -p "$dir"
  local rows=(
    "wrong password|signer.pfx|wrong-pass.txt|cannot open .*signer.pfx with the password in .*wrong-pass.txt"
    "expired|expired.pfx|pass.txt|the certificate in .*expired.pfx has expired \\(notAfter=Feb  1 00:00:00 2020 GMT\\)"
    "not for code signing|server.pfx|pass.txt|the certificate in .*server.pfx is not for code signing \\(its extended key usage: TLS Web Server Authentication\\)"
    "a password file alone||pass.txt|SIGN_PASS_FILE is set but SIGN_PFX is not"
  )
  local row what pfx pass want n=0
  for row in "${rows[@]}"; do
    IFS='|' read -r what pfx pass want <<<"$row"
    n=$((n + 1))
    local out=$dir/$n
    # Anything written into the build folder from here on (the compiler's and the
    # linker's outputs, the stripped program, the staging folders) means make-dist
    # went on to build before it refused.
    touch "$dir/before-$n"
    if make_dist "$out" "$build" SIGN_PFX="${pfx:+$certs/$pfx}" SIGN_PASS_FILE="$certs/$pass"; then
      fail "$what: make-dist succeeded"
    elif grep -qE "$want" "$out.log"; then
      note "ok: $what: $(grep -E "$want" "$out.log" | head -1)"
    else
      fail "$what: make-dist failed without saying why: $(cat "$out.log")"
    fi
    [ -z "$(ls -A "$out")" ] && note "ok: $what: nothing written" || fail "$what: written: $(ls "$out")"
    local touched
    touched=$(find "$build" -newer "$dir/before-$n" -print | head -3)
    [ -z "$touched" ] && note "ok: $what: nothing in the build folder changed" ||
      fail "$what: make-dist built before refusing: $(tr '\n' ' ' <<<"$touched")"
  done
}

case_half_signed() {
  local dir=$work/half-signed shims=$work/half-signed/shims
  rm -rf "$dir" && mkdir -p "$dir/dist" "$shims"
  # An earlier run's packages of the same version.
  cp "$first/$setup_name" "$first/$zip_name" "$first/$symbols_name" "$first/SHA256SUMS" "$dir/dist/"
  # osslsigncode that signs everything but the installer.
  cat >"$shims/osslsigncode" <<SHIM
#!/bin/sh
for a in "\$@"; do
  case "\$a" in *OrloVPN-Setup-*) echo "osslsigncode: (test) refusing to sign \$a" >&2; exit 1 ;; esac
done
echo "\$*" >>"$dir/signed"
exec $(command -v osslsigncode) "\$@"
SHIM
  chmod +x "$shims/osslsigncode"
  make_dist "$dir/dist" "$build" PATH="$shims:$PATH" SIGN_PFX="$certs/signer.pfx" SIGN_PASS_FILE="$certs/pass.txt"
  local status=$?
  [ "$status" != 0 ] && note "ok: make-dist fails (status $status)" || fail "make-dist succeeded though the installer was not signed"
  expect_eq "signed before the failure (the program and the uninstaller)" "$(wc -l <"$dir/signed" 2>/dev/null | tr -d ' ')" 2
  [ -z "$(ls -A "$dir/dist")" ] && note "ok: no package of $version left in the output folder" ||
    fail "left in the output folder: $(ls "$dir/dist")"
  [ ! -e "$build/dist-made" ] && note "ok: the unfinished packages are removed" || fail "$build/dist-made is left: $(ls "$build/dist-made")"
}

case_reproducible() {
  local dir=$work/reproducible
  rm -rf "$dir"
  # Another place, another depth than the first build's folder.
  local second=$dir/elsewhere/second-build
  mkdir -p "$dir"
  local begun=$SECONDS
  # The first build's settings (the preset's, and the service values a release sets);
  # no compiler cache of any kind: the second build compiles everything itself.
  local values=()
  local name
  for name in ORLO_PRIMARY_SERVER_ADDRESS ORLO_DEFAULT_SERVER_NAME; do
    values+=("-D$name=$(sed -n "s/^$name:[A-Z]*=//p" "$build/CMakeCache.txt")")
  done
  if ! env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER CCACHE_DISABLE=1 \
      cmake --preset windows -B "$second" -DORLO_BUILD_TESTS=OFF "${values[@]}" >"$dir/configure.log" 2>&1; then
    fail "configuring the second build failed: $(tail -5 "$dir/configure.log")"
    return
  fi
  grep -q 'ccache' "$second/build.ninja" && fail "the second build would use ccache"
  make_dist "$dir/dist" "$second" CCACHE_DISABLE=1
  local status=$?
  note "the second build and its packages took $((SECONDS - begun)) s"
  [ "$status" = 0 ] || { fail "make-dist of the second build failed: $(tail -5 "$dir/dist.log")"; return; }
  note "objects the second build compiled: $(find "$second/src/CMakeFiles" -name '*.obj' | wc -l)"

  if cmp -s "$first/SHA256SUMS" "$dir/dist/SHA256SUMS"; then
    note "ok: the same SHA256SUMS:"
    sed 's/^/    /' "$first/SHA256SUMS"
    rm -rf "$dir/elsewhere"  # a failed case keeps its build for a look
    return
  fi
  # Name what differs: the package, then the file inside it.
  local f
  for f in $setup_name $zip_name $symbols_name; do
    cmp -s "$first/$f" "$dir/dist/$f" && continue
    fail "$f differs $(first_difference "$first/$f" "$dir/dist/$f")"
    case "$f" in
      *.zip)
        mkdir -p "$dir/a" "$dir/b"
        unzip -qo "$first/$f" -d "$dir/a" && unzip -qo "$dir/dist/$f" -d "$dir/b"
        local entry
        while read -r entry; do
          [ -f "$dir/a/$entry" ] || continue
          cmp -s "$dir/a/$entry" "$dir/b/$entry" ||
            fail "  inside it, $entry differs $(first_difference "$dir/a/$entry" "$dir/b/$entry")"
        done < <(unzip -Z1 "$first/$f")
        ;;
    esac
  done
}

# --- The suite --------------------------------------------------------------------------

suite_start=$SECONDS
tsa=
trap '[ -z "$tsa" ] || kill "$tsa" 2>/dev/null' EXIT
trap 'exit 143' TERM INT
rm -rf "$work"
mkdir -p "$work"
cases=("${@:2}")
[ ${#cases[@]} -gt 0 ] || cases=(unsigned notices symbols signed refused half-signed reproducible)

echo "--- packages (version $version, commit time $epoch), unsigned"
# openssl and osslsigncode as this make-dist would call them: each call is recorded.
first_shims=$work/first-shims
mkdir -p "$first_shims"
for tool in openssl osslsigncode; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$0 $*" >>"%s"\nexec %s "$@"\n' "$work/first-tools.log" "$(command -v "$tool")" >"$first_shims/$tool"
  chmod +x "$first_shims/$tool"
done
make_dist "$first" "$build" PATH="$first_shims:$PATH" ||
  { cat "$first.log"; echo "release tests: the first make-dist failed"; }
cat "$first.log"
echo "--- throwaway certificates"
bash "$root/tests/release/make_certificates.sh" "$certs" || echo "release tests: making the certificates failed"

passed=0
failed=0
for case_name in "${cases[@]}"; do
  echo "--- $case_name"
  failures=0
  begun=$SECONDS
  if [ ! -f "$first/SHA256SUMS" ]; then
    fail "no packages from the first make-dist"
  else
    "case_${case_name//-/_}"
  fi
  if [ "$failures" -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok - $case_name ($((SECONDS - begun)) s)"
  else
    failed=$((failed + 1))
    echo "not ok - $case_name ($((SECONDS - begun)) s)"
  fi
done
echo "release tests took $((SECONDS - suite_start)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
