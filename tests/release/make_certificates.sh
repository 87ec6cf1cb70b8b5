#!/usr/bin/env bash
# Throwaway certificates for the signing tests, made with openssl in DIR:
#
#   pass.txt, wrong-pass.txt    the password of every .pfx below (with a "$", a space and
#                               a quote in it), and another
#   signer.pfx, signer.pem      a self-signed code-signing certificate valid for a month
#                               (signer.pem is the trusted root when verifying)
#   expired.pfx                 code signing, valid only in January 2020
#   server.pfx                  valid now, but for TLS servers, not for code signing
#   tsa.pem, tsa.key, tsa.cnf   a time-stamping authority for timestamp_server.py
#
#   bash tests/release/make_certificates.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

printf '%s\n' "o'rlo \$ecret 42" >pass.txt
printf '%s\n' 'not the password' >wrong-pass.txt

quiet() {
  local out
  out=$("$@" 2>&1) || { echo "make_certificates: $* failed: $out" >&2; exit 1; }
}

# A self-signed certificate with the given extensions, packed with its key.
self_signed() {  # name, subject, extensions...
  local name=$1 subject=$2
  shift 2
  local ext=()
  for e in "$@"; do ext+=(-addext "$e"); done
  quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.pem" -days 30 \
    -subj "$subject" "${ext[@]}"
  quiet openssl pkcs12 -export -out "$name.pfx" -inkey "$name.key" -in "$name.pem" -passout file:pass.txt
}

self_signed signer "/CN=Orlo VPN test signer" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=codeSigning"
self_signed server "/CN=orlo.example" \
  "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth"

# openssl req cannot date a certificate in the past; openssl ca can.
cat >ca.cnf <<'CNF'
[ ca ]
default_ca = self
[ self ]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
[ any ]
commonName = supplied
[ code_signing ]
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
CNF
: >index.txt
echo 01 >serial
quiet openssl req -new -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr \
  -subj "/CN=Orlo VPN expired signer"
quiet openssl ca -batch -config ca.cnf -selfsign -keyfile expired.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -extensions code_signing
quiet openssl pkcs12 -export -out expired.pfx -inkey expired.key -in expired.pem -passout file:pass.txt

# The time-stamping authority: its own certificate, for time stamping only.
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.pem -days 30 \
  -subj "/CN=Orlo VPN test TSA" -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=critical,timeStamping"
echo 01 >tsa-serial
cat >tsa.cnf <<'CNF'
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = ./tsa-serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
