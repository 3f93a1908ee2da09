#!/usr/bin/env bash
# Builds the Debian package with scripts/package and checks it as a user and
# as Debian's tools see it: its name and version, its layout, its
# dependencies, the private OpenSSL hidden in the programs, the desktop entry,
# the AppStream file and the manual pages clean under their validators, and
# lintian with no error and no warning that the README does not list.
#   package-test.sh SOURCE_DIR OUT_DIR VERSION
set -uo pipefail
top=$1
out=$2
version=$3
failed=0
fail() { echo "FAIL: $*"; failed=1; }

rm -rf "$out"
mkdir -p "$out"
if ! "$top/scripts/package" "$out" > "$out/package.log" 2>&1; then
  tail -40 "$out/package.log"
  echo "FAIL: scripts/package failed ($out/package.log)"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb="$out/zerkon-vistel_${version}_${arch}.deb"
[ -f "$deb" ] || { ls -l "$out"; echo "FAIL: no $deb"; exit 1; }
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"

# Control fields.
[ "$(dpkg-deb -f "$deb" Package)" = zerkon-vistel ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
depends_names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6dbus6 libqt6svg6 \
  libcurl3-gnutls libarchive13 libsodium23 libxcb1; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib"
done

# Layout.
root="$out/root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
for path in \
  usr/lib/zerkon_vistel/zerkon_vistel usr/lib/zerkon_vistel/updater usr/lib/zerkon_vistel/vistelctl \
  usr/lib/zerkon_vistel/zerkon_testserver \
  usr/lib/zerkon_vistel/language_eng.msd usr/lib/zerkon_vistel/language_rus.msd \
  usr/lib/zerkon_vistel/icons/zerkon_vistel.svg usr/lib/zerkon_vistel/icons/connected_on.svg \
  usr/share/zerkon_vistel/language_eng.msd usr/share/zerkon_vistel/scenarios/demo.json \
  usr/share/applications/zerkon_vistel.desktop \
  usr/share/icons/hicolor/scalable/apps/zerkon_vistel.svg \
  usr/share/metainfo/net.korvan.zerkon_vistel.metainfo.xml \
  usr/share/bash-completion/completions/vistelctl \
  usr/share/doc/zerkon-vistel/copyright usr/share/doc/zerkon-vistel/changelog.gz \
  usr/share/man/man1/zerkon_vistel.1.gz usr/share/man/man1/updater.1.gz \
  usr/share/man/man1/vistelctl.1.gz usr/share/man/man1/zerkon_testserver.1.gz; do
  [ -e "$root/$path" ] || fail "the package lacks /$path"
done
# Installed-Size (KiB) is what the files take, give or take the rounding.
installed=$(dpkg-deb -f "$deb" Installed-Size)
actual=$(du -sk --apparent-size "$root" | cut -f1)
[ $((installed * 10)) -ge $((actual * 9)) ] && [ $((installed * 10)) -le $((actual * 11)) ] ||
  fail "Installed-Size is $installed KiB, the files take $actual KiB"
for program in zerkon_vistel vistelctl zerkon_testserver; do
  [ "$(readlink "$root/usr/bin/$program")" = ../lib/zerkon_vistel/$program ] ||
    fail "/usr/bin/$program is not a link to ../lib/zerkon_vistel/$program"
done
grep -qx 'Exec=/usr/bin/zerkon_vistel' "$root/usr/share/applications/zerkon_vistel.desktop" ||
  fail "the desktop entry does not start /usr/bin/zerkon_vistel"

# The private OpenSSL is inside the programs and none of its symbols is
# exported: Qt and libcurl load the system's libssl into the same process.
for program in zerkon_vistel vistelctl zerkon_testserver; do
  elf="$root/usr/lib/zerkon_vistel/$program"
  readelf -d "$elf" | grep -E 'NEEDED.*lib(ssl|crypto)\.so' &&
    [ $program != zerkon_testserver ] && fail "$program needs a shared OpenSSL"
  exported=$(nm -D --defined-only "$elf" | grep -cE ' (SSL|TLS|EVP|OPENSSL|ERR|MD5|CRYPTO)_')
  [ "$exported" = 0 ] || fail "$program exports $exported OpenSSL symbols"
  grep -qaF 'ADH-RC4-MD5' "$elf" || fail "$program carries no OpenSSL with the server's suite"
done

# The programs' own answers, from the package.
"$(dirname "$0")/check-programs.sh" "$version" "$root/usr/lib/zerkon_vistel/zerkon_vistel" \
  "$root/usr/lib/zerkon_vistel/updater" "$root/usr/lib/zerkon_vistel/vistelctl" \
  "$root/usr/lib/zerkon_vistel/zerkon_testserver" || fail "--help or --version of a packaged program"

# Validators.
desktop-file-validate "$root/usr/share/applications/zerkon_vistel.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/net.korvan.zerkon_vistel.metainfo.xml" ||
  fail "appstreamcli validate"
grep -q "version=\"$version\"" "$root/usr/share/metainfo/net.korvan.zerkon_vistel.metainfo.xml" ||
  fail "the AppStream file has no release $version"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warnings in $(basename "$page"): $warnings"
done
bash -n "$root/usr/share/bash-completion/completions/vistelctl" || fail "bash completion syntax"

# lintian: no error; every warning is one the README lists with its reason.
lintian --allow-root --tag-display-limit 0 --display-info --info "$deb" > "$out/lintian.txt" 2>&1
cat "$out/lintian.txt"
grep -q '^E: ' "$out/lintian.txt" && fail "lintian reports errors"
for tag in $(sed -n 's/^W: zerkon-vistel[^:]*: \([a-z0-9-]*\).*/\1/p' "$out/lintian.txt" | sort -u); do
  grep -q "\`$tag\`" "$top/README.md" || fail "lintian warning $tag is not listed in the README"
done
exit $failed
