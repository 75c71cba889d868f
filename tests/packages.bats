#!/usr/bin/env bats
# The packages as built by `cmake --workflow --preset deb`, `--preset rpm`
# and `--preset windows-zip`, named by DEB, RPM and ZIP. CODEPAGES is the
# program of the same release build, which the packaged one must match.

setup() {
    cd "$BATS_TEST_TMPDIR"
}

# The packaged program, unpacked to $1, gives the same bytes and status as
# the build: both read this machine's locale files.
assert_same_program() {
    local built packaged built_status=0 packaged_status=0
    built=$("$CODEPAGES") || built_status=$?
    packaged=$("$1") || packaged_status=$?
    [[ "$built" =~ ^[0-9]+-[0-9]+$ ]]
    [ "$packaged" = "$built" ] && [ "$packaged_status" -eq "$built_status" ] ||
        { echo "packaged: '$packaged' ($packaged_status), built: '$built' ($built_status)"; return 1; }
}

@test "the Debian package holds the program, its manual page and Debian's documents" {
    dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { print $1, $6 }' | sort >contents
    diff - contents <<'CONTENTS'
-rw-r--r-- ./usr/share/doc/codepages/changelog.gz
-rw-r--r-- ./usr/share/doc/codepages/copyright
-rw-r--r-- ./usr/share/man/man1/codepages.1.gz
-rwxr-xr-x ./usr/bin/codepages
CONTENTS

    dpkg-deb -x "$DEB" root
    assert_same_program root/usr/bin/codepages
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

@test "the Debian package's copyright and changelog are in Debian's formats" {
    dpkg-deb -x "$DEB" root
    doc=root/usr/share/doc/codepages
    # Machine-readable copyright, naming the MIT licence (Expat, to Debian).
    head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
    grep -qx 'License: Expat' "$doc/copyright"
    grep -q 'MIT License' "$doc/copyright"
    # Its licence text is that of LICENSE.
    sed -n '/^ Permission is hereby granted/,$p' "$doc/copyright" | sed 's/^ //; s/^\.$//' >text
    sed -n '/^Permission is hereby granted/,$p' "$BATS_TEST_DIRNAME/../LICENSE" | diff - text
    # The newest entry is the packaged version.
    version=$(dpkg-deb -f "$DEB" Version)
    [ "$(dpkg-parsechangelog -l "$doc/changelog.gz" -S Version)" = "$version" ]
}

@test "lintian finds nothing in the Debian package, not even pedantic or info tags" {
    command -v lintian >/dev/null || skip "lintian is not installed"
    status=0
    lintian --pedantic -I -E "$DEB" >tags 2>err || status=$?
    [ "$status" -eq 0 ] && [ ! -s tags ] || { cat tags err; return 1; }
}

@test "the RPM holds the program, its manual page and licence, and no shared directory" {
    command -v rpm >/dev/null || skip "rpm is not installed"
    [ "$(basename "$RPM")" = "$(rpm -qp --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm' "$RPM")" ]
    # Every path it owns, directories included: none of the system's own.
    rpm -qlp "$RPM" >owned
    diff - owned <<'OWNED'
/usr/bin/codepages
/usr/share/licenses/codepages
/usr/share/licenses/codepages/LICENSE
/usr/share/man/man1/codepages.1.gz
OWNED
    rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$RPM" | grep -qx 'l /usr/share/licenses/codepages/LICENSE'

    mkdir root && (cd root && rpm2cpio "$RPM" | cpio -idm --quiet)
    assert_same_program root/usr/bin/codepages
    cmp root/usr/share/licenses/codepages/LICENSE "$BATS_TEST_DIRNAME/../LICENSE"
}

@test "the RPM has the usual metadata" {
    command -v rpm >/dev/null || skip "rpm is not installed"
    rpm -qp --qf 'License: %{LICENSE}\nGroup: %{GROUP}\nPackager: %{PACKAGER}\nRelease: %{RELEASE}\nSummary: %{SUMMARY}\n' \
        "$RPM" >tags
    grep -qx 'License: MIT' tags
    grep -Eqx 'Group: [A-Z][a-z]+/[A-Z][a-z]+' tags
    grep -Eqx 'Packager: .+ <.+@.+>' tags
    grep -Eqx 'Release: [0-9]+' tags
    grep -Eqx 'Summary: .{10,}' tags
    [ "$(rpm -qp --qf '%{DESCRIPTION}' "$RPM" | wc -w)" -gt 10 ]
}

@test "rpmlint finds no error in the RPM but its missing signature" {
    command -v rpmlint >/dev/null || skip "rpmlint is not installed"
    rpmlint "$RPM" >report 2>&1 || true  # its status counts the signature too
    grep -q '^ *1 packages and 0 specfiles checked' report || { cat report; return 1; }
    errors=$(grep ': E: ' report | grep -v ': E: no-signature$' || true)
    [ -z "$errors" ] || { echo "$errors"; return 1; }
    grep ': W: ' report >&3 || true
}

@test "the Windows .zip holds the program, the README and the licence with CR LF" {
    unzip -Z1 "$ZIP" | sort >contents
    name=$(basename "$ZIP" .zip)
    printf '%s\n' "$name/LICENSE.txt" "$name/README.md" "$name/codepages.exe" >expected
    diff expected contents
    unzip -q "$ZIP"
    [ "$(head -c 2 "$name/codepages.exe")" = MZ ]
    cmp "$name/README.md" "$BATS_TEST_DIRNAME/../README.md"
    sed 's/$/\r/' "$BATS_TEST_DIRNAME/../LICENSE" >expected
    cmp expected "$name/LICENSE.txt"
}
