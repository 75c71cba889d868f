#!/usr/bin/env bats
# The packages as built by `cmake --workflow --preset deb` and
# `cmake --workflow --preset windows-zip`, named by DEB and ZIP.

setup() {
    cd "$BATS_TEST_TMPDIR"
}

@test "the Debian package holds the program and its manual page" {
    dpkg-deb -c "$DEB" | awk '{ print $1, $6 }' >contents
    grep -qx -- '-rwxr-xr-x ./usr/bin/codepages' contents
    grep -qx -- '-rw-r--r-- ./usr/share/man/man1/codepages.1.gz' contents

    dpkg-deb -x "$DEB" root
    output=$(root/usr/bin/codepages) || true
    [[ "$output" =~ ^[0-9]+-[0-9]+$ ]]
    zcat root/usr/share/man/man1/codepages.1.gz | grep -q '^\.Sh EXIT STATUS$'
}

@test "the Debian package has the usual metadata" {
    dpkg-deb -f "$DEB" >control
    grep -qx 'Package: codepages' control
    grep -Eqx 'Version: [0-9]+\.[0-9]+\.[0-9]+' control
    grep -qx "Architecture: $(dpkg --print-architecture)" control
    grep -Eqx 'Depends: libc6 \(>= [0-9.]+\)' control
    grep -Eqx 'Maintainer: .+ <.+@.+>' control
    grep -qx 'Section: utils' control
    grep -qx 'Priority: optional' control
    grep -q '^Description: .' control
}

@test "the Windows .zip holds the program and the README" {
    unzip -Z1 "$ZIP" | sort >contents
    name=$(basename "$ZIP" .zip)
    printf '%s\n' "$name/README.md" "$name/codepages.exe" >expected
    diff expected contents
    unzip -q "$ZIP"
    [ "$(head -c 2 "$name/codepages.exe")" = MZ ]
    cmp "$name/README.md" "$BATS_TEST_DIRNAME/../README.md"
}
