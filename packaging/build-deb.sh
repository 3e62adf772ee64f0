#!/bin/sh
# Stages and builds the Debian package.
# Usage: build-deb.sh <executable> <unit> <source dir> <generated dir> <staging dir> <output .deb>
#                     [strip program]
set -eu

exe=$1 unit=$2 src=$3 gen=$4 stage=$5 out=$6 strip=${7:-strip}

umask 022
rm -rf "$stage"
mkdir -p "$stage/DEBIAN" "$stage/usr/bin" "$stage/lib/systemd/system" \
	"$stage/usr/share/doc/zud-agent" "$stage/usr/share/lintian/overrides" \
	"$stage/usr/share/man/man1" "$stage/usr/lib/zud-agent"

# Debug information stays in the build tree; the package carries the stripped executable.
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note \
	-o "$stage/usr/bin/zud-agent" "$exe"
chmod 0755 "$stage/usr/bin/zud-agent"
install -m 0644 "$unit" "$stage/lib/systemd/system/zud-agent.service"
# The functions the maintainer scripts share.
install -m 0644 "$src/package-scripts.sh" "$stage/usr/lib/zud-agent/package-scripts.sh"
install -m 0644 "$src/copyright" "$stage/usr/share/doc/zud-agent/copyright"
gzip -9n -c "$gen/changelog" >"$stage/usr/share/doc/zud-agent/changelog.gz"
chmod 0644 "$stage/usr/share/doc/zud-agent/changelog.gz"
gzip -9n -c "$src/zud-agent.1" >"$stage/usr/share/man/man1/zud-agent.1.gz"
chmod 0644 "$stage/usr/share/man/man1/zud-agent.1.gz"
install -m 0644 "$src/lintian-overrides" "$stage/usr/share/lintian/overrides/zud-agent"

for script in postinst prerm postrm; do
	install -m 0755 "$src/$script" "$stage/DEBIAN/$script"
done
(cd "$stage" && find usr lib -type f | LC_ALL=C sort | xargs md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed "/^Maintainer:/a Installed-Size: $size" "$gen/control" >"$stage/DEBIAN/control"
chmod 0644 "$stage/DEBIAN/control"

mkdir -p "$(dirname "$out")"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out"
