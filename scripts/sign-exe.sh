#!/usr/bin/env bash
# Authenticode signatures (SHA-256) for the programs of a release, with osslsigncode.
#
#   SIGN_PFX=<file.pfx> SIGN_PASS_FILE=<file> [SIGN_TIMESTAMP_URL=<url>]
#   bash scripts/sign-exe.sh --check    is the certificate usable? (before anything is built)
#   bash scripts/sign-exe.sh FILE.exe [NAME]   signs FILE.exe in place (NAME: what to
#                                       call it in the one line it prints)
#
# scripts/make-dist.sh runs both: the check first, then the signing of OrloVPN.exe, and
# makensis runs the signing for the uninstaller and the installer (!uninstfinalize,
# !finalize in packaging/windows/installer.nsi).
#
# The password stays in SIGN_PASS_FILE (its first line): openssl reads it with
# -passin file:, osslsigncode with -readpass, so no command line that `ps` shows holds
# it, and nothing here prints it. A certificate that cannot sign code (wrong password,
# no private key, expired or not yet valid, not for code signing) is refused with the
# reason; a failed signing leaves FILE as it was.
set -euo pipefail

die() { echo "sign-exe: $*" >&2; exit 1; }

pfx=${SIGN_PFX:-}
pass=${SIGN_PASS_FILE:-}
[ -n "$pfx" ] || die "SIGN_PFX is not set"
[ -n "$pass" ] || die "SIGN_PASS_FILE is not set (the file whose first line is the certificate's password)"
[ -f "$pfx" ] && [ -r "$pfx" ] || die "SIGN_PFX $pfx is not a readable file"
[ -f "$pass" ] && [ -r "$pass" ] || die "SIGN_PASS_FILE $pass is not a readable file"

# openssl 3 opens a PKCS#12 file of older tools (RC2, 3DES) only with -legacy. Its
# messages (-info prints to standard error) come with the output.
pkcs12() {
  openssl pkcs12 -in "$pfx" -passin "file:$pass" "$@" 2>&1 ||
    openssl pkcs12 -legacy -in "$pfx" -passin "file:$pass" "$@" 2>&1
}

check_certificate() {
  local info cert usage now not_before
  info=$(pkcs12 -info -noout) ||
    die "cannot open $pfx with the password in $pass (wrong password, or not a PKCS#12 file)"
  grep -q 'Keybag' <<<"$info" || die "$pfx holds no private key"
  # The signer's own certificate (the one that belongs to the key), not the chain's.
  cert=$(pkcs12 -nokeys -clcerts) && [ -n "$cert" ] || die "$pfx holds no certificate of its own"
  openssl x509 -noout -checkend 0 <<<"$cert" >/dev/null ||
    die "the certificate in $pfx has expired ($(openssl x509 -noout -enddate <<<"$cert"))"
  not_before=$(openssl x509 -noout -startdate <<<"$cert" | cut -d= -f2)
  now=$(date +%s)
  [ "$(date -d "$not_before" +%s)" -le "$now" ] ||
    die "the certificate in $pfx is not valid yet (notBefore=$not_before)"
  usage=$(openssl x509 -noout -ext extendedKeyUsage <<<"$cert" 2>/dev/null || true)
  grep -q 'Code Signing' <<<"$usage" ||
    die "the certificate in $pfx is not for code signing (its extended key usage: $(tr -s ' \n' ' ' <<<"${usage#*:}" | sed 's/^ *//;s/ *$//' || true))"
  usage=$(openssl x509 -noout -ext keyUsage <<<"$cert" 2>/dev/null || true)
  [ -z "$usage" ] || grep -q 'Digital Signature' <<<"$usage" ||
    die "the certificate in $pfx may not make digital signatures (its key usage: $(tr -s ' \n' ' ' <<<"${usage#*:}"))"
}

sign() {
  local file=$1 name=${2:-$(basename "$1")} work signed out
  [ -f "$file" ] || die "$file does not exist"
  # osslsigncode writes only a file that does not exist yet.
  work=$(mktemp -d "$file.signing.XXXXXX")
  signed=$work/signed.exe
  local ts=()
  [ -z "${SIGN_TIMESTAMP_URL:-}" ] || ts=(-ts "$SIGN_TIMESTAMP_URL")
  if ! out=$(osslsigncode sign -pkcs12 "$pfx" -readpass "$pass" -h sha256 -n "Orlo VPN" \
      "${ts[@]}" -in "$file" -out "$signed" 2>&1); then
    rm -rf "$work"
    echo "$out" >&2
    die "signing $file failed"
  fi
  chmod --reference="$file" "$signed"
  mv -f "$signed" "$file"
  rmdir "$work"
  echo "signed: $name${SIGN_TIMESTAMP_URL:+ (time-stamped by $SIGN_TIMESTAMP_URL)}"
}

case "${1:-}" in
  --check) check_certificate ;;
  "") die "usage: sign-exe.sh --check | FILE.exe [NAME]" ;;
  *) sign "$@" ;;
esac
