#!/usr/bin/env bash
# `make dist`: the two packages a Windows user gets, from the Windows build.
#
#   bash scripts/make-dist.sh [--core-dir DIR] [--out DIR] [--version X.Y.Z] [--build-dir DIR]
#
#   dist/OrloVPN-Setup-<version>.exe      per-user installer (NSIS, no administrator rights)
#   dist/OrloVPN-<version>-portable.zip   the same files in one folder, "OrloVPN"
#
# Both carry the stripped release OrloVPN.exe. The version is the CMake project's
# (project(... VERSION ...) in CMakeLists.txt), read from the build's cache; the
# executable's version record comes from the same place. --version overrides it for
# the package names and the installer's records only (the installer tests build a
# "newer" installer this way); a release never passes it.
#
# --core-dir DIR: whatever of brevane-core.exe, geosite.dat, geoip.metadb, wintun.dll
# (and a seed default_config.json) DIR holds goes beside the program. Without the core
# and its two data files, CORE-FILES.txt (Chinese and English) says what goes there.
# The stand-in core of the tests is refused: it must never reach a user as the core.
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
mkdir -p "$out"
out=$(cd "$out" && pwd)
[ -f "$build/CMakeCache.txt" ] || die "$build is not configured (cmake --preset windows)"
if ! built=$(cmake --build "$build" --target OrloVPN 2>&1); then
  echo "$built" >&2
  die "building OrloVPN.exe failed"
fi

if [ -z "$version" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
fi
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "version '$version' is not X.Y.Z"

# The stand-in core announces itself on start; the real one never says this.
readonly STANDIN_MARK='testcore: starting'

setup=$out/OrloVPN-Setup-$version.exe
zipfile=$out/OrloVPN-$version-portable.zip
rm -f "$setup" "$zipfile"

stage_root=$build/dist-stage
stage=$stage_root/OrloVPN
rm -rf "$stage_root"
mkdir -p "$stage"

# The program, without its symbols (the version record and the icon are resources
# and stay). strip stamps the PE header with the current time unless told a time:
# keep the link time, so the same build always gives the same bytes.
program=$build/bin/OrloVPN.exe
pe_header=$(od -An -tu4 -j60 -N4 "$program" | tr -d ' ')
link_time=$(od -An -tu4 -j$((pe_header + 8)) -N4 "$program" | tr -d ' ')
SOURCE_DATE_EPOCH=$link_time x86_64-w64-mingw32-strip -o "$stage/OrloVPN.exe" "$program"
size=$(stat -c %s "$stage/OrloVPN.exe")
limit=$((3 * 1000 * 1000))
printf 'OrloVPN.exe (stripped): %d bytes (%s MB), limit %d bytes\n' "$size" \
  "$(awk -v s="$size" 'BEGIN { printf "%.2f", s / 1000000 }')" "$limit"
[ "$size" -lt "$limit" ] || die "the stripped OrloVPN.exe is not under 3 MB"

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


# makensis works in the script's folder (where running_copy.nsh is); every path
# handed to it is absolute.
makensis -V2 -WX -INPUTCHARSET UTF8 \
  "-DVERSION=$version" "-DSTAGE=$stage" "-DOUTFILE=$setup" "-DICON=$root/src/app/orlovpn.ico" \
  packaging/windows/installer.nsi

# -X: no Unix extra fields; the folder's entries sorted, so a rebuild of the same
# files differs only in their times.
(cd "$stage_root" && find OrloVPN -print | LC_ALL=C sort | zip -X -q "$zipfile" -@)

echo "installer: $setup ($(stat -c %s "$setup") bytes)"
echo "portable:  $zipfile ($(stat -c %s "$zipfile") bytes)"
