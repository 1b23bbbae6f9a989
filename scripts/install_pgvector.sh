#!/usr/bin/env bash
# Installs PostgreSQL and its pgvector extension for the tests: idempotent, and quick when both are present.
#
# Debian 13 (or later) ships the extension as a binary package. Debian 12 has PostgreSQL 15 but no pgvector
# package, so the extension is built from the next release's source package, fetched through a private apt
# configuration (its own sources list, lists and cache folders): the system's sources are never touched.
# Run as root, or as a user who may use sudo.
set -euo pipefail

sudo=""
((EUID == 0)) || sudo=sudo

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }

apt_install() {
  local pkg missing=()
  for pkg in "$@"; do installed "$pkg" || missing+=("$pkg"); done
  ((${#missing[@]} == 0)) && return
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The major version of the PostgreSQL server package that apt offers (15 on Debian 12, 17 on Debian 13).
. /etc/os-release
case ${VERSION_ID:-} in
  12) major=15 ;;
  *) major=17 ;;
esac

if [[ $major != 15 ]]; then
  apt_install "postgresql-$major" "postgresql-$major-pgvector"
  echo "pgvector for PostgreSQL $major: installed from Debian's package"
  exit 0
fi

sharedir=/usr/share/postgresql/$major/extension
libdir=/usr/lib/postgresql/$major/lib
if [[ -f $sharedir/vector.control && -f $libdir/vector.so ]]; then
  apt_install "postgresql-$major"
  echo "pgvector for PostgreSQL $major: already installed"
  exit 0
fi

apt_install "postgresql-$major" "postgresql-server-dev-$major" make gcc dpkg-dev

# The mirror host of the system's own sources (deb822 or one-line form), for the one deb-src line.
mirror=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | grep -vE '^[[:space:]]*#' \
  | grep -oE 'https?://[^ ]+/debian/?( |$)' | head -n 1 || true)
mirror=${mirror% }
mirror=${mirror:-http://deb.debian.org/debian}
mirror=${mirror%/}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
echo "deb-src $mirror trixie main" >"$work/sources.list"
apt_opts=(
  -o Dir::Etc::SourceList="$work/sources.list"
  -o Dir::Etc::SourceParts=/nonexistent
  -o Dir::State::Lists="$work/lists"
  -o Dir::Cache="$work/cache"
  -o APT::Sandbox::User=root
)
apt-get "${apt_opts[@]}" update -qq
(cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only pgvector)
dsc=$(ls "$work"/src/pgvector_*.dsc | head -n 1)
dpkg-source -x "$dsc" "$work/build" >/dev/null

# with_llvm=no: no bitcode for the JIT; OPTFLAGS= drops -march=native so the library runs on any x86-64.
make -C "$work/build" -s -j"$(nproc)" PG_CONFIG="/usr/lib/postgresql/$major/bin/pg_config" with_llvm=no OPTFLAGS=
$sudo make -C "$work/build" -s PG_CONFIG="/usr/lib/postgresql/$major/bin/pg_config" with_llvm=no OPTFLAGS= install
echo "pgvector for PostgreSQL $major: built from $(basename "$dsc") and installed"
