#!/usr/bin/env bash
# `make dist`: the packages a Windows user gets, from the Windows build.
#
#   bash scripts/make-dist.sh [--core-dir DIR] [--out DIR] [--version X.Y.Z] [--build-dir DIR]
#
#   dist/OrloVPN-Setup-<version>.exe        per-user installer (NSIS, no administrator rights)
#   dist/OrloVPN-<version>-portable.zip     the same files in one folder, "OrloVPN"
#   dist/OrloVPN-<version>-symbols.zip      OrloVPN.exe with its debug information, for
#                                           reading crash dumps of this release
#   dist/SHA256SUMS                         the SHA-256 of each of the three
#
# Both packages carry the stripped release OrloVPN.exe and THIRD-PARTY-NOTICES.txt (the
# licences of the libraries compiled into it; scripts/third_party_notices.py). The
# version is the CMake project's (project(... VERSION ...) in CMakeLists.txt), read from
# the build's cache; the executable's version record and the page's settings dialog
# take it from the same place. --version overrides it for the package names and the
# installer's records only (the installer tests build a "newer" installer this way); a
# release never passes it.
#
# --core-dir DIR: whatever of brevane-core.exe, geosite.dat, geoip.metadb, wintun.dll
# (and a seed default_config.json) DIR holds goes beside the program. Without the core
# and its two data files, CORE-FILES.txt (Chinese and English) says what goes there.
# The stand-in core of the tests is refused: it must never reach a user as the core.
#
# Signing: with SIGN_PFX=<file.pfx> and SIGN_PASS_FILE=<file> in the environment (and
# optionally SIGN_TIMESTAMP_URL) OrloVPN.exe, the uninstaller and the installer get
# Authenticode signatures (scripts/sign-exe.sh). The certificate is checked before
# anything is built; without SIGN_PFX the packages are unsigned, and one line says so.
#
# Reproducible: every time inside the packages is SOURCE_DATE_EPOCH, by default the
# time of the checked-out commit (the PE header of OrloVPN.exe, the files' times in
# the installer and the zips); file order and modes are fixed; the compiler maps the
# build's paths away (cmake/ShippedBinary.cmake). The same commit, built unsigned in
# another folder, gives the same bytes (tests/release/run.sh checks it).
#
# The packages are made in the build folder and moved to the output folder only when
# all of them are done: a failure (a certificate refused, a signature that failed)
# leaves none of this version's packages there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

core_dir=
out=$root/dist
version=
build=$root/build/windows
while [ $# -gt 0 ]; do
  case "$1" in
    --core-dir) core_dir=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    *) echo "make-dist: unknown argument $1" >&2; exit 2 ;;
  esac
done

die() { echo "make-dist: $*" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || die "$build is not configured (cmake --preset windows)"
build=$(cd "$build" && pwd)
if [ -z "$version" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
fi
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "version '$version' is not X.Y.Z"

if [ -n "${SIGN_PFX:-}" ]; then
  bash "$root/scripts/sign-exe.sh" --check || die "the certificate cannot sign; nothing was built"
  signing=1
else
  [ -z "${SIGN_PASS_FILE:-}" ] || die "SIGN_PASS_FILE is set but SIGN_PFX is not"
  echo "make-dist: no SIGN_PFX given: the packages are not signed"
  signing=
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    die "not a git checkout: set SOURCE_DATE_EPOCH to the release's time (seconds since 1970)"
fi
[[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH '$SOURCE_DATE_EPOCH' is not a number of seconds"
export SOURCE_DATE_EPOCH

mkdir -p "$out"
out=$(cd "$out" && pwd)
setup_name=OrloVPN-Setup-$version.exe
zip_name=OrloVPN-$version-portable.zip
symbols_name=OrloVPN-$version-symbols.zip
rm -f "$out/$setup_name" "$out/$zip_name" "$out/$symbols_name" "$out/SHA256SUMS"

if ! built=$(cmake --build "$build" --target OrloVPN 2>&1); then
  echo "$built" >&2
  die "building OrloVPN.exe failed"
fi
program=$build/bin/OrloVPN.exe
link_map=$build/OrloVPN.map
[ -f "$link_map" ] || die "no link map $link_map (the build should write it; reconfigure $build)"

# The stand-in core announces itself on start; the real one never says this.
readonly STANDIN_MARK='testcore: starting'

made=$build/dist-made
stage_root=$build/dist-stage
stage=$stage_root/OrloVPN
symbols_root=$build/dist-symbols
symbols=$symbols_root/OrloVPN-$version-symbols
rm -rf "$made" "$stage_root" "$symbols_root"
mkdir -p "$made" "$stage" "$symbols"
trap 'status=$?; [ "$status" = 0 ] || rm -rf "$made"' EXIT

# The program without its debug information (the version record and the icon are
# resources and stay), and a copy that keeps it for the symbols package. strip and
# objcopy stamp the PE header with SOURCE_DATE_EPOCH: both carry the same time, and
# the same sections at the same addresses.
x86_64-w64-mingw32-strip -o "$stage/OrloVPN.exe" "$program"
x86_64-w64-mingw32-objcopy "$program" "$symbols/OrloVPN.exe"
size=$(stat -c %s "$stage/OrloVPN.exe")
limit=$((3 * 1000 * 1000))
printf 'OrloVPN.exe (stripped): %d bytes (%s MB), limit %d bytes\n' "$size" \
  "$(awk -v s="$size" 'BEGIN { printf "%.2f", s / 1000000 }')" "$limit"
[ "$size" -lt "$limit" ] || die "the stripped OrloVPN.exe is not under 3 MB"

python3 "$root/scripts/third_party_notices.py" write "$build" "$stage/THIRD-PARTY-NOTICES.txt" ||
  die "writing THIRD-PARTY-NOTICES.txt failed"
checked=$(python3 "$root/scripts/third_party_notices.py" check "$link_map" "$stage/THIRD-PARTY-NOTICES.txt") ||
  { echo "$checked" >&2; die "THIRD-PARTY-NOTICES.txt misses a library that is linked into OrloVPN.exe"; }

# The core and its files, matched without regard to letter case (as the core does),
# stored under the names the program looks for.
core_files=(brevane-core.exe geosite.dat geoip.metadb wintun.dll default_config.json)
if [ -n "$core_dir" ]; then
  [ -d "$core_dir" ] || die "CORE_DIR $core_dir is not a folder"
  for name in "${core_files[@]}"; do
    found=$(find "$core_dir" -maxdepth 1 -type f -iname "$name" | head -1)
    [ -n "$found" ] || continue
    if [ "$name" = brevane-core.exe ] && grep -qaF "$STANDIN_MARK" "$found"; then
      die "$found is the tests' stand-in core, not the proxy core"
    fi
    cp "$found" "$stage/$name"
    echo "beside the program: $name ($(stat -c %s "$stage/$name") bytes)"
  done
fi
if [ ! -f "$stage/brevane-core.exe" ] || [ ! -f "$stage/geosite.dat" ] || [ ! -f "$stage/geoip.metadb" ]; then
  cp packaging/windows/CORE-FILES.txt "$stage/"
  echo "beside the program: CORE-FILES.txt (the core and its data files are not in this package)"
fi

[ -z "$signing" ] || bash "$root/scripts/sign-exe.sh" "$stage/OrloVPN.exe"

# What the packages record of each file besides its bytes: its time and, in the zips,
# its Unix mode.
normalise() {  # folder...
  find "$@" -type d -exec chmod 755 {} +
  find "$@" -type f -exec chmod 644 {} +
  find "$@" -type f -name '*.exe' -exec chmod 755 {} +
  find "$@" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}
normalise "$stage_root" "$symbols_root"

# makensis works in the script's folder (where running_copy.nsh is); every path
# handed to it is absolute. With a certificate, it signs the uninstaller it embeds
# and the installer it writes with the same script.
nsis_sign=()
[ -z "$signing" ] || nsis_sign=("-DSIGN_SCRIPT=$root/scripts/sign-exe.sh")
makensis -V2 -WX -INPUTCHARSET UTF8 \
  "-DVERSION=$version" "-DSTAGE=$stage" "-DOUTFILE=$made/$setup_name" "-DICON=$root/src/app/orlovpn.ico" \
  "-DPRODUCT_INFO=$build/src/generated/product_info.nsh" \
  "${nsis_sign[@]}" packaging/windows/installer.nsi

# -X: no Unix extra fields (owner, access times); the entries sorted; the DOS times
# zip writes are local times, hence UTC.
zip_folder() {  # parent folder, entry, zip file
  (cd "$1" && find "$2" -print | LC_ALL=C sort | TZ=UTC zip -X -q "$3" -@)
}
zip_folder "$stage_root" OrloVPN "$made/$zip_name"
zip_folder "$symbols_root" "OrloVPN-$version-symbols" "$made/$symbols_name"
(cd "$made" && sha256sum "$setup_name" "$zip_name" "$symbols_name" >SHA256SUMS)

mv -f "$made/$setup_name" "$made/$zip_name" "$made/$symbols_name" "$made/SHA256SUMS" "$out/"
rmdir "$made"
echo "installer: $out/$setup_name ($(stat -c %s "$out/$setup_name") bytes)"
echo "portable:  $out/$zip_name ($(stat -c %s "$out/$zip_name") bytes)"
echo "symbols:   $out/$symbols_name ($(stat -c %s "$out/$symbols_name") bytes)"
echo "hashes:    $out/SHA256SUMS"
