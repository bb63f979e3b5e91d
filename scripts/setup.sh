#!/usr/bin/env bash
# Installs what Ravenpost needs from Debian's packages.
#   scripts/setup.sh        what building and running the program needs
#   scripts/setup.sh test   also the test and benchmark libraries and the test peers, and
#                           what the Windows build and its test runs need
#   scripts/setup.sh windows   what building for Windows and running it under wine needs
set -euo pipefail

packages=(g++ cmake ninja-build media-types libssl-dev)
if [[ "${1:-}" == test ]]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev python3 python3-aiosmtpd
             microsocks dante-server postfix socat
             sasl2-bin libsasl2-modules     # the test Postfix's logins: saslpasswd2, mechanisms
             openssl                        # test certificates, and a server of old TLS only
             python3-dkim python3-nacl      # the independent DKIM verifier, Ed25519 for it
             pkgconf man-db dpkg-dev        # the install test: consumers, manual page, package
             clang libclang-rt-14-dev llvm-14)  # the fuzz targets: libFuzzer, readable stacks
fi
# mingw-w64 with POSIX threads (std::thread), wine to run its programs, GnuTLS for wine's
# TLS (SChannel).
if [[ "${1:-}" == test || "${1:-}" == windows ]]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 wine libgnutls30)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "setup: installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  # postfix is here only for the test servers (its smtp-sink, and an instance that
  # scripts/servers.sh configures in a folder of its own): no mail system is set up.
  if [[ " ${missing[*]} " == *" postfix "* ]]; then
    echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  fi
  # The proxy and mail packages may try to start their system services; the tests start
  # their own instances on loopback, so a failed service start is no failure here.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends -f
fi
