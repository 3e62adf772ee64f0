#!/bin/sh
# Stages and builds the RPM package with rpmbuild (Debian's rpm package), for x86_64 or aarch64
# whatever the build machine: the files are staged here, rpmbuild only packs them.
# Usage: build-rpm.sh <executable> <unit> <source dir> <spec> <work dir> <rpm arch> <output .rpm>
#                     [strip program]
set -eu

exe=$1 unit=$2 src=$3 spec=$4 work=$5 arch=$6 out=$7 strip=${8:-strip}

umask 022
rm -rf "$work"
stage=$work/root
mkdir -p "$stage/usr/bin" "$stage/usr/lib/systemd/system" "$stage/usr/share/man/man1" \
	"$stage/usr/lib/zud-agent" \
	"$work/rpms" "$work/build" "$work/tmp"

# The same stripped executable as in the Debian package.
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note \
	-o "$stage/usr/bin/zud-agent" "$exe"
chmod 0755 "$stage/usr/bin/zud-agent"
install -m 0644 "$unit" "$stage/usr/lib/systemd/system/zud-agent.service"
# The functions the scriptlets share.
install -m 0644 "$src/package-scripts.sh" "$stage/usr/lib/zud-agent/package-scripts.sh"
gzip -9n -c "$src/zud-agent.1" >"$stage/usr/share/man/man1/zud-agent.1.gz"
chmod 0644 "$stage/usr/share/man/man1/zud-agent.1.gz"

# A private rpm database and configuration: nothing of the build machine's rpm setup is read
# or written. Owners are root whoever builds (the %files section's %attr).
HOME=$work rpmbuild -bb --quiet --target "$arch-linux" \
	--define "_topdir $work" --define "_rpmdir $work/rpms" --define "_builddir $work/build" \
	--define "_tmppath $work/tmp" --define "_dbpath $work/db" \
	--define "zud_stage $stage" "$spec"
mv "$work/rpms/$arch/${out##*/}" "$out"
