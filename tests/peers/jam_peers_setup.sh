#!/usr/bin/env bash
# Fetches the i386 build of jamnntpd into the folder given (only once): the
# amd64 build of Debian 12 mishandles the index and subfield lengths of JAM
# bases.  Needs root for the i386 architecture and its C library.
set -euo pipefail
dest=$1
[ -x "$dest/usr/sbin/jamnntpd" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
# Another install may hold the package lock for a moment.
apt_get() { apt-get -o DPkg::Lock::Timeout=120 "$@"; }
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt_get update -qq
fi
if ! dpkg-query -W -f='${Status}\n' libc6:i386 2>/dev/null | grep -q '^install ok installed'; then
  apt_get install -y -qq --no-install-recommends libc6:i386 >/dev/null ||
    { apt_get update -qq && apt_get install -y -qq --no-install-recommends libc6:i386 >/dev/null; }
fi
mkdir -p "$dest"
cd "$dest"
rm -f jamnntpd_*_i386.deb
apt_get download jamnntpd:i386 >/dev/null 2>&1 ||
  { apt_get update -qq && apt_get download jamnntpd:i386 >/dev/null; }
dpkg -x jamnntpd_*_i386.deb .
[ -x usr/sbin/jamnntpd ]
