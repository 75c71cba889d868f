#!/usr/bin/env bats
# The packages of a release, as tools/release makes them in DIST: the Debian
# packages for amd64, arm64 and armhf, the RPMs for x86_64 and aarch64, the
# plain tarballs for x86_64, aarch64 and armhf, and the Windows .zips, 32-bit
# and 64-bit. CODEPAGES is the Linux program built from the release's
# source, which every packaged program must match. The Linux programs run
# under qemu's user-mode emulator with Debian 11's C library of their own
# architecture, the amd64 package also installed in a Debian 11 system
# (DEBIAN11_ROOT, where given), the tarballs' static programs also in a
# root that holds nothing else, the Windows programs under Wine.

load helpers
load wsl_stand_in

# The Windows programs run under Wine, in a prefix of this file's own. WINE64
# runs 64-bit programs, WINE32 32-bit ones where this machine runs 32-bit
# code.
setup_file() {
    # Debian 11's C library of each architecture: the sysroots that the
    # programs were built against, made from Debian 11's own packages.
    local sysroots
    sysroots=$("$BATS_TEST_DIRNAME/../tools/sysroot" amd64 arm64 armhf) || return 0
    read -r -d '' DEBIAN11_LIBC_amd64 DEBIAN11_LIBC_arm64 DEBIAN11_LIBC_armhf <<<"$sysroots" || true
    export DEBIAN11_LIBC_amd64 DEBIAN11_LIBC_arm64 DEBIAN11_LIBC_armhf
    export WINEDEBUG=-all WINEPREFIX=$BATS_FILE_TMPDIR/wineprefix
    export WINE64=${WINE64:-/usr/lib/wine/wine64} WINE32=${WINE32:-/usr/lib/wine/wine}
    export WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver64}
    [ -x "$WINE32" ] || WINE32=
    if [ -x "$WINE64" ] && [ -x "$WINESERVER" ]; then
        "$BATS_TEST_DIRNAME/wine-session" start
    fi
}

teardown_file() {
    if [ -x "$WINE64" ] && [ -x "$WINESERVER" ]; then
        "$BATS_TEST_DIRNAME/wine-session" stop
    fi
}

setup() {
    cd "$BATS_TEST_TMPDIR"
}

# The one file in DIST whose name matches the glob $1, in $package.
package_named() {
    local matches=("$DIST"/$1)
    [ "${#matches[@]}" -eq 1 ] && [ -f "${matches[0]}" ] || { echo "not one $1 in $DIST: ${matches[*]}"; return 1; }
    package=${matches[0]}
}

# The architectures of the Linux packages, in each format's own words.
DEBIAN_ARCHES='amd64 arm64 armhf'
RPM_ARCHES='x86_64 aarch64'
TARBALL_ARCHES='x86_64 aarch64 armhf'

# Sets, for architecture $1, $machine, as readelf names it, $emulator, the
# qemu that runs its programs, and $libc, the root that holds Debian 11's
# C library for it.
architecture() {
    case $1 in
    amd64 | x86_64) machine='Advanced Micro Devices X86-64' emulator=qemu-x86_64-static libc=$DEBIAN11_LIBC_amd64 ;;
    arm64 | aarch64) machine=AArch64 emulator=qemu-aarch64-static libc=$DEBIAN11_LIBC_arm64 ;;
    armhf) machine=ARM emulator=qemu-arm-static libc=$DEBIAN11_LIBC_armhf ;;
    esac
    [ -n "$libc" ] || { echo "no Debian 11 C library for $1: tools/sysroot failed"; return 1; }
}

# Unpacks the Linux package $1 (.deb, .rpm or plain tarball) into the folder
# $2 and sets $program to the program in it.
unpack_linux_package() {
    rm -rf "$2" && mkdir "$2"
    case $1 in
    *.deb) dpkg-deb -x "$1" "$2" && program=$2/usr/bin/codepages ;;
    *.rpm) (cd "$2" && rpm2cpio "$1" | cpio -idm --quiet) && program=$2/usr/bin/codepages ;;
    *.tar.gz) tar -xzf "$1" -C "$2" && program=$2/$(basename "$1" .tar.gz)/bin/codepages ;;
    esac
    [ -f "$program" ] || { echo "no program in $1"; return 1; }
}

# Every Linux package of the release whose program is linked with glibc,
# the .debs and the RPMs, one a line.
glibc_packages() {
    local arch
    for arch in $DEBIAN_ARCHES; do package_named "codepages_*_$arch.deb" && echo "$package"; done
    for arch in $RPM_ARCHES; do package_named "codepages-*.$arch.rpm" && echo "$package"; done
}

# The packaged program, unpacked to $1, gives the same bytes and status as
# the build: both read this machine's locale files. Only for a program of
# this machine's own architecture.
assert_same_program() {
    local built packaged built_status=0 packaged_status=0
    built=$("$CODEPAGES") || built_status=$?
    packaged=$("$1") || packaged_status=$?
    [[ "$built" =~ ^[0-9]+-[0-9]+$ ]]
    [ "$packaged" = "$built" ] && [ "$packaged_status" -eq "$built_status" ] ||
        { echo "packaged: '$packaged' ($packaged_status), built: '$built' ($built_status)"; return 1; }
}

# The program $2 of architecture $1, a file of that architecture, answers
# under the emulator with Debian 11's C library as the built program does,
# and as Windows does, for a few system locales. The emulator's -L root,
# tried first for every absolute path the program opens, holds the locale
# file and leads to the C library.
assert_answers_under_emulation() {
    local arch=$1 program=$2 root=root-$1 machine emulator libc locale expected answer status built dir
    architecture "$arch" || return 1
    readelf -h "$program" | grep -q "Machine:[[:space:]]*$machine\$" ||
        { readelf -h "$program" | grep Machine; return 1; }
    command -v "$emulator" >/dev/null || { echo "$emulator (qemu-user-static) is not installed"; return 1; }
    mkdir -p "$root/etc" built/etc
    for dir in lib lib64; do
        [ ! -e "$libc/$dir" ] || [ -e "$root/$dir" ] || ln -s "$libc/$dir" "$root/$dir"
    done
    while read -r locale expected; do
        printf 'LANG=%s\n' "$locale" | tee "$root/etc/locale.conf" >built/etc/locale.conf
        status=0
        answer=$("$emulator" -L "$root" "$program") || status=$?
        [ "$answer" = "$expected" ] && [ "$status" -eq "${#expected}" ] ||
            { echo "$arch, $locale: '$answer' ($status), not $expected"; return 1; }
        built=$(qemu-x86_64-static -L built "$CODEPAGES") || true
        [ "$built" = "$answer" ] || { echo "$arch, $locale: built program '$built', packaged '$answer'"; return 1; }
    done <<'LOCALES'
ru_RU.UTF-8 1251-866
ja_JP.UTF-8 932-932
sr_RS.UTF-8@latin 1250-852
de_DE@euro 1252-850
C.UTF-8 1252-437
LOCALES
}

@test "each Debian package holds the program, its manual page and Debian's documents" {
    for arch in $DEBIAN_ARCHES; do
        package_named "codepages_*_$arch.deb"
        dpkg-deb -c "$package" | awk '$1 !~ /^d/ { print $1, $6 }' | sort >contents
        diff - contents <<'CONTENTS' || { echo "in $package"; return 1; }
-rw-r--r-- ./usr/share/doc/codepages/changelog.gz
-rw-r--r-- ./usr/share/doc/codepages/copyright
-rw-r--r-- ./usr/share/man/man1/codepages.1.gz
-rwxr-xr-x ./usr/bin/codepages
CONTENTS
        rm -rf root && dpkg-deb -x "$package" root
        zcat root/usr/share/man/man1/codepages.1.gz | grep -q '^\.Sh EXIT STATUS$'
        # Its footer names the program and the packaged version.
        zcat root/usr/share/man/man1/codepages.1.gz | grep -qx "\.Os codepages $(dpkg-deb -f "$package" Version)"
        if [ "$arch" = "$(dpkg --print-architecture)" ]; then
            assert_same_program root/usr/bin/codepages
        fi
        assert_answers_under_emulation "$arch" root/usr/bin/codepages
    done
}

@test "each Debian package has the usual metadata, and depends on its own architecture's C library" {
    for arch in $DEBIAN_ARCHES; do
        package_named "codepages_*_$arch.deb"
        dpkg-deb -f "$package" >control
        grep -qx 'Package: codepages' control
        grep -Eqx 'Version: [0-9]+\.[0-9]+\.[0-9]+' control
        grep -qx "Architecture: $arch" control || { grep Architecture control; return 1; }
        grep -Eqx 'Depends: libc6 \(>= [0-9.]+\)' control
        grep -Eqx 'Maintainer: .+ <.+@.+>' control
        grep -qx 'Section: utils' control
        grep -qx 'Priority: optional' control
        grep -q '^Description: .' control
        [ "$(basename "$package")" = "codepages_$(dpkg-deb -f "$package" Version)_$arch.deb" ]
    done
}

@test "the Debian packages' copyright and changelog are in Debian's formats" {
    for arch in $DEBIAN_ARCHES; do
        package_named "codepages_*_$arch.deb"
        rm -rf root && dpkg-deb -x "$package" root
        doc=root/usr/share/doc/codepages
        # Machine-readable copyright, naming the MIT licence (Expat, to Debian).
        head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
        grep -qx 'License: Expat' "$doc/copyright"
        grep -q 'MIT License' "$doc/copyright"
        # Its licence text, to the end of its paragraph, is that of LICENSE.
        sed -n '/^ Permission is hereby granted/,/^$/{/^$/d;p}' "$doc/copyright" | sed 's/^ //; s/^\.$//' >text
        sed -n '/^Permission is hereby granted/,$p' "$BATS_TEST_DIRNAME/../LICENSE" | diff - text
        # The newest entry is the packaged version.
        version=$(dpkg-deb -f "$package" Version)
        [ "$(dpkg-parsechangelog -l "$doc/changelog.gz" -S Version)" = "$version" ]
    done
}

@test "lintian finds nothing in the Debian packages, not even pedantic or info tags" {
    command -v lintian >/dev/null || skip "lintian is not installed"
    for arch in $DEBIAN_ARCHES; do
        package_named "codepages_*_$arch.deb"
        status=0
        lintian --pedantic -I -E "$package" >tags 2>err || status=$?
        [ "$status" -eq 0 ] && [ ! -s tags ] || { echo "$package:"; cat tags err; return 1; }
    done
}

@test "each RPM holds the program, its manual page and licence, and no shared directory" {
    command -v rpm >/dev/null || skip "rpm is not installed"
    for arch in $RPM_ARCHES; do
        package_named "codepages-*.$arch.rpm"
        [ "$(basename "$package")" = "$(rpm -qp --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm' "$package")" ]
        # Every path it owns, directories included: none of the system's own.
        rpm -qlp "$package" >owned
        diff - owned <<'OWNED' || { echo "in $package"; return 1; }
/usr/bin/codepages
/usr/share/licenses/codepages
/usr/share/licenses/codepages/LICENSE
/usr/share/man/man1/codepages.1.gz
OWNED
        rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$package" | grep -qx 'l /usr/share/licenses/codepages/LICENSE'

        rm -rf root && mkdir root && (cd root && rpm2cpio "$package" | cpio -idm --quiet)
        if [ "$arch" = "$(uname -m)" ]; then
            assert_same_program root/usr/bin/codepages
        fi
        assert_answers_under_emulation "$arch" root/usr/bin/codepages
        cmp root/usr/share/licenses/codepages/LICENSE "$BATS_TEST_DIRNAME/../LICENSE"
    done
}

@test "each RPM has the usual metadata" {
    command -v rpm >/dev/null || skip "rpm is not installed"
    for arch in $RPM_ARCHES; do
        package_named "codepages-*.$arch.rpm"
        rpm -qp --qf 'Arch: %{ARCH}\nLicense: %{LICENSE}\nGroup: %{GROUP}\nPackager: %{PACKAGER}\nRelease: %{RELEASE}\nSummary: %{SUMMARY}\n' \
            "$package" >tags
        grep -qx "Arch: $arch" tags
        grep -qx 'License: MIT' tags
        grep -Eqx 'Group: [A-Z][a-z]+/[A-Z][a-z]+' tags
        grep -Eqx 'Packager: .+ <.+@.+>' tags
        grep -Eqx 'Release: [0-9]+' tags
        grep -Eqx 'Summary: .{10,}' tags
        [ "$(rpm -qp --qf '%{DESCRIPTION}' "$package" | wc -w)" -gt 10 ]
        # It needs the C library of its own architecture.
        rpm -qpR "$package" >requires
        case $arch in
        x86_64 | aarch64) grep -qx 'libc.so.6()(64bit)' requires || { cat requires; return 1; } ;;
        esac
    done
}

@test "rpmlint finds no error in the RPMs but their missing signature" {
    command -v rpmlint >/dev/null || skip "rpmlint is not installed"
    for arch in $RPM_ARCHES; do
        package_named "codepages-*.$arch.rpm"
        rpmlint "$package" >report 2>&1 || true  # its status counts the signature too
        grep -q '^ *1 packages and 0 specfiles checked' report || { cat report; return 1; }
        errors=$(grep ': E: ' report | grep -v ': E: no-signature$' || true)
        [ -z "$errors" ] || { echo "$package: $errors"; return 1; }
        grep ': W: ' report >&3 || true
    done
}

@test "each plain tarball holds, in one folder, the program, its manual page, the README, the licence and musl's" {
    for arch in $TARBALL_ARCHES; do
        package_named "codepages-*-linux-$arch.tar.gz"
        top=$(basename "$package" .tar.gz)
        [[ "$top" =~ ^codepages-[0-9]+\.[0-9]+\.[0-9]+-linux-$arch$ ]] || { echo "$top"; return 1; }
        tar -tvzf "$package" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >contents
        diff - contents <<CONTENTS || { echo "in $package"; return 1; }
-rw-r--r-- root/root $top/share/doc/codepages/LICENSE
-rw-r--r-- root/root $top/share/doc/codepages/README.md
-rw-r--r-- root/root $top/share/doc/codepages/musl-copyright
-rw-r--r-- root/root $top/share/man/man1/codepages.1.gz
-rwxr-xr-x root/root $top/bin/codepages
CONTENTS
        # Each folder once, as one install of both components makes it.
        tar -tzf "$package" | sort | uniq -d >twice
        [ ! -s twice ] || { echo "$package lists these more than once:"; cat twice; return 1; }
        unpack_linux_package "$package" unpacked
        cmp unpacked/"$top"/share/doc/codepages/README.md "$BATS_TEST_DIRNAME/../README.md"
        cmp unpacked/"$top"/share/doc/codepages/LICENSE "$BATS_TEST_DIRNAME/../LICENSE"
        # musl's notice, as its pinned package has it.
        architecture "$arch"
        cmp unpacked/"$top"/share/doc/codepages/musl-copyright "$libc/usr/share/doc/musl-dev/copyright"
        grep -q '^Upstream-Name: musl$' unpacked/"$top"/share/doc/codepages/musl-copyright
        zcat unpacked/"$top"/share/man/man1/codepages.1.gz | grep -q '^\.Sh EXIT STATUS$'
        if [ "$arch" = "$(uname -m)" ]; then
            assert_same_program "$program"
        fi
        assert_answers_under_emulation "$arch" "$program"
    done
}

# The newest glibc symbol version that the program $1 needs.
newest_glibc_version() {
    readelf -V -W "$1" | grep -o 'Name: GLIBC_[0-9.]*' | sed 's/^Name: GLIBC_//' | sort -V | tail -n 1
}

# Whether version $1 is at most $2.
at_most() {
    [ "$(printf '%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$2" ]
}

@test "the programs of the .debs and RPMs need glibc 2.17 at most, and no library but the C library and its loader" {
    glibc_packages >packages
    [ "$(wc -l <packages)" -eq 5 ]
    while read -r package; do
        unpack_linux_package "$package" unpacked
        newest=$(newest_glibc_version "$program")
        [ -n "$newest" ] || { echo "$package: no GLIBC_ version needed at all"; return 1; }
        at_most "$newest" 2.17 || { echo "$package needs GLIBC_$newest"; return 1; }
        echo "$(basename "$package"): GLIBC_$newest" >&3
        needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' |
            grep -v -x -E 'libc\.so\.6|ld-linux[a-z0-9_-]*\.so\.[0-9]+' || true)
        [ -z "$needed" ] || { echo "$package needs $needed"; return 1; }
    done <packages
}

@test "every shipped Linux program has the usual hardening" {
    glibc_packages >packages
    while read -r package; do
        unpack_linux_package "$package" unpacked
        assert_hardened "$program" 1
    done <packages
    # musl has no fortified calls; the stack protector of the stripped
    # static programs is checked on their builds, in the program's tests.
    for arch in $TARBALL_ARCHES; do
        package_named "codepages-*-linux-$arch.tar.gz"
        unpack_linux_package "$package" unpacked
        assert_hardened "$program" 0 "stripped static"
    done
}

@test "each tarball's program is static: it needs no library, names no loader, and is under 100 KB" {
    for arch in $TARBALL_ARCHES; do
        package_named "codepages-*-linux-$arch.tar.gz"
        unpack_linux_package "$package" unpacked
        assert_static_pie "$program"
        size=$(stat -c %s "$program")
        echo "$(basename "$package"): $size bytes" >&3
        [ "$size" -lt 100000 ] || { echo "$package: the program has $size bytes"; return 1; }
    done
}

@test "every 64-bit ARM program loads on a kernel of 64 KiB pages: each segment's place in the file and in memory agree to 64 KiB" {
    for package in "$DIST"/codepages_*_arm64.deb "$DIST"/codepages-*.aarch64.rpm "$DIST"/codepages-*-linux-aarch64.tar.gz; do
        [ -f "$package" ] || { echo "no $package"; return 1; }
        unpack_linux_package "$package" unpacked
        # The offset, address and alignment of each segment that is loaded.
        readelf -lW "$program" | awk '$1 == "LOAD" { print $2, $3, $NF }' >segments
        [ -s segments ] || { echo "$package: no segments"; return 1; }
        while read -r offset address align; do
            [ $((align)) -ge 65536 ] && [ $(((address - offset) % 65536)) = 0 ] ||
                { echo "$package: a segment at $offset in the file, $address in memory, aligned to $align"; return 1; }
        done <segments
    done
}

@test "each tarball's program answers in a root that holds nothing but it and etc/" {
    for arch in $TARBALL_ARCHES; do
        package_named "codepages-*-linux-$arch.tar.gz"
        unpack_linux_package "$package" unpacked
        architecture "$arch"
        if [ "$arch" = "$(uname -m)" ]; then
            [ "$(id -u)" = 0 ] || { echo "# $arch: chroot needs root; skipped" >&3; continue; }
            run_in_root() { chroot root /codepages; }
        else
            run_in_root() { "$emulator" -L root root/codepages; }
        fi
        # locale.conf | Alpine's 20locale.sh | expected ('-': no file)
        while IFS='|' read -r conf profile expected; do
            rm -rf root && mkdir -p root/etc/profile.d && cp "$program" root/codepages
            [ "$conf" = - ] || printf '%b' "$conf" >root/etc/locale.conf
            [ "$profile" = - ] || printf '%b' "$profile" >root/etc/profile.d/20locale.sh
            [ "$(find root | wc -l)" -le 5 ]
            answer_of run_in_root || return 1
            [ "$answer" = "$expected" ] || { echo "$arch, '$conf', '$profile': $answer, not $expected"; return 1; }
            echo "# $arch, in an empty root: '$conf' '$profile': $answer, status ${#answer}" >&3
        done <<'CASES'
LANG=ru_RU.UTF-8\n|-|1251-866
-|export LANG=ja_JP.UTF-8\n|932-932
-|-|1252-437
CASES
    done
}

@test "the RPMs require no glibc symbol version newer than 2.17" {
    command -v rpm >/dev/null || skip "rpm is not installed"
    for arch in $RPM_ARCHES; do
        package_named "codepages-*.$arch.rpm"
        rpm -qpR "$package" >requires
        grep -q '^libc\.so\.6(GLIBC_' requires || { cat requires; return 1; }
        for version in $(sed -n 's/^libc\.so\.6(GLIBC_\([0-9.]*\)).*/\1/p' requires); do
            at_most "$version" 2.17 || { echo "$package requires GLIBC_$version"; return 1; }
        done
    done
}

@test "the amd64 .deb installs in Debian 11 and answers there from the system's locale setting, as the x86_64 tarball's program does" {
    [ -n "${DEBIAN11_ROOT-}" ] || skip "no Debian 11 root given (DEBIAN11_ROOT)"
    [ "$(id -u)" = 0 ] || skip "installing in a root needs root"
    root=$DEBIAN11_ROOT
    grep -q '^11\.' "$root/etc/debian_version" || { cat "$root/etc/debian_version"; return 1; }
    [[ "$(chroot "$root" dpkg-query -W -f '${Version}' libc6)" == 2.31-* ]]
    chroot "$root" dpkg --purge codepages >/dev/null 2>&1 || true  # left by a run that failed
    package_named "codepages_*_amd64.deb"
    cp "$package" "$root/tmp/codepages.deb"
    chroot "$root" dpkg -i /tmp/codepages.deb >install 2>&1 || { cat install; return 1; }
    [ "$(chroot "$root" dpkg-query -W -f '${Status}' codepages)" = 'install ok installed' ]
    printf 'LANG=ru_RU.UTF-8\n' >"$root/etc/default/locale"
    [ ! -e "$root/etc/locale.conf" ]
    answer_of chroot "$root" /usr/bin/codepages
    [ "$answer" = 1251-866 ]

    package_named "codepages-*-linux-x86_64.tar.gz"
    rm -rf "$root/opt/codepages" && mkdir -p "$root/opt/codepages"
    tar -xzf "$package" -C "$root/opt/codepages" --strip-components=1
    answer_of chroot "$root" /opt/codepages/bin/codepages
    [ "$answer" = 1251-866 ]

    chroot "$root" dpkg --purge codepages >/dev/null
    rm -rf "$root/tmp/codepages.deb" "$root/opt/codepages" "$root/etc/default/locale"
}

# The Windows programs, in each format's own words: the .zip's suffix, the
# mingw-w64 objdump that reads it and its name for the file format.
WINDOWS_BUILDS='win32:i686-w64-mingw32-objdump:pei-i386 win64:x86_64-w64-mingw32-objdump:pei-x86-64'

# Unpacks the Windows .zip of suffix $1 into the test's folder and sets
# $exe to the program in it.
unpack_windows_zip() {
    package_named "codepages-*-$1.zip"
    rm -rf "$1" && mkdir "$1" && (cd "$1" && unzip -q "$package")
    exe=$1/$(basename "$package" .zip)/codepages.exe
}

@test "each Windows .zip holds the program, the README and the licence with CR LF" {
    for build in $WINDOWS_BUILDS; do
        suffix=${build%%:*}
        package_named "codepages-*-$suffix.zip"
        unzip -Z1 "$package" | sort >contents
        name=$(basename "$package" .zip)
        printf '%s\n' "$name/LICENSE.txt" "$name/README.md" "$name/codepages.exe" >expected
        diff expected contents || { echo "in $package"; return 1; }
        unpack_windows_zip "$suffix"
        [ "$(head -c 2 "$exe")" = MZ ]
        cmp "$suffix/$name/README.md" "$BATS_TEST_DIRNAME/../README.md"
        sed 's/$/\r/' "$BATS_TEST_DIRNAME/../LICENSE" >expected
        cmp expected "$suffix/$name/LICENSE.txt"
    done
}

@test "each Windows program is a console program of its architecture that needs only KERNEL32 and the C runtime" {
    for build in $WINDOWS_BUILDS; do
        IFS=: read -r suffix objdump format <<<"$build"
        command -v "$objdump" >/dev/null || skip "$objdump (mingw-w64) is not installed"
        unpack_windows_zip "$suffix"
        "$objdump" -p "$exe" >headers
        grep -Eq "file format $format\$" headers || { echo "$suffix: $(grep 'file format' headers)"; return 1; }
        grep -Eq '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)$' headers
        dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' headers | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
        [ "$dlls" = "kernel32.dll msvcrt.dll " ] || { echo "$suffix imports: $dlls"; return 1; }
    done
}

@test "the 64-bit program carries the 32-bit program's manifest and version resource" {
    command -v wrestool >/dev/null || skip "wrestool (icoutils) is not installed"
    unpack_windows_zip win32
    x86=$exe
    unpack_windows_zip win64
    # Type 24 is the manifest, 16 the version resource.
    for type in 24 16; do
        wrestool -x --raw -t "$type" "$x86" >x86.res
        wrestool -x --raw -t "$type" "$exe" >x64.res
        [ -s x86.res ] || { echo "no resource of type $type in the 32-bit program"; return 1; }
        cmp x86.res x64.res
    done
}

WINE_LOCALES='ru_RU.UTF-8 1251-866
ja_JP.UTF-8 932-932
tr_TR.UTF-8 1254-857
he_IL.UTF-8 1255-862
el_GR.UTF-8 1253-737'

@test "the 64-bit program answers under Wine the code pages of the system locale" {
    [ -x "$WINE64" ] || skip "Wine (wine64) is not installed"
    unpack_windows_zip win64
    while read -r locale expected; do
        wine_answer env LC_ALL="$locale" "$WINE64" "$exe"
        [ "$answer" = "$expected" ] || { echo "$locale: '$answer', not $expected"; return 1; }
    done <<<"$WINE_LOCALES"
}

@test "the 32-bit and the 64-bit program answer alike under Wine" {
    [ -x "$WINE64" ] || skip "Wine (wine64) is not installed"
    wine32_runs || skip "$wine32_why"
    unpack_windows_zip win32
    x86=$exe
    unpack_windows_zip win64
    while read -r locale expected; do
        wine_answer env LC_ALL="$locale" "$WINE32" "$x86"
        x86_answer=$answer
        wine_answer env LC_ALL="$locale" "$WINE64" "$exe"
        [ "$answer" = "$x86_answer" ] || { echo "$locale: 32-bit '$x86_answer', 64-bit '$answer'"; return 1; }
    done <<<"$WINE_LOCALES"
}

@test "winget's and Scoop's manifests pass the checks of those package managers' validators that this machine can make" {
    status=0
    "$BATS_TEST_DIRNAME/validate-windows-manifests" "$DIST" 2>errors || status=$?
    [ "$status" -ne 77 ] || skip "$(cat errors)"
    [ "$status" -eq 0 ] || { cat errors; return 1; }
    find "$DIST/winget" "$DIST/scoop" -type f | sed "s|^$DIST/|# |" | sort >&3
}

# The fields of winget's installers, and of Scoop's architectures, one line
# each: architecture, URL, path of the program in the .zip and command.
manifest_fields() {
    python3 - "$DIST" <<'PYTHON'
import glob, json, os, sys, yaml
dist = sys.argv[1]
installer = glob.glob(os.path.join(dist, "winget/manifests/*/*/*/*/*.installer.yaml"))[0]
for entry in yaml.load(open(installer, encoding="utf-8"), Loader=yaml.BaseLoader)["Installers"]:
    nested = entry["NestedInstallerFiles"][0]
    print("winget", entry["Architecture"], entry["InstallerUrl"], nested["RelativeFilePath"].replace("\\", "/"),
          nested["PortableCommandAlias"])
scoop = json.load(open(os.path.join(dist, "scoop/bucket/codepages.json"), encoding="utf-8"))
for arch, entry in scoop["architecture"].items():
    print("scoop", arch, entry["url"], entry["extract_dir"] + "/" + scoop["bin"], scoop["bin"].removesuffix(".exe"))
PYTHON
}

# wine_folder NAME: the folder that %NAME% names in Wine's Windows, as a
# path of this machine. Wine itself fails now and then, as it starts or
# ends (its loader's assertion, on Debian 12): tried three times.
wine_folder() {
    local _ windows folder
    for _ in 1 2 3; do
        windows=$("$WINE64" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r') &&
            folder=$("$WINE64" winepath -u "$windows" 2>/dev/null) && [ -d "$folder" ] && { echo "$folder"; return 0; }
    done
    return 1
}

@test "the program, unpacked from each shipped .zip as winget and Scoop lay out a portable package, answers under Wine through its command" {
    [ -x "$WINE64" ] || skip "Wine (wine64) is not installed"
    python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml is not installed"
    manifest_fields >fields
    [ "$(wc -l <fields)" = 4 ] || { cat fields; return 1; }
    # The user's folders as Wine's Windows has them.
    local_app_data=$(wine_folder LOCALAPPDATA) && profile=$(wine_folder USERPROFILE) ||
        { echo "no %LOCALAPPDATA% or %USERPROFILE%: $local_app_data $profile"; return 1; }
    while read -r manager arch url program command; do
        zip=$DIST/$(basename "$url")
        [ -f "$zip" ] || { echo "$manager $arch: $url names no file of the release"; return 1; }
        if [ "$manager" = winget ]; then
            # The package's own folder, which the .zip is unpacked into,
            # and the command, a link in WinGet\Links, which is on PATH.
            installed=$local_app_data/Microsoft/WinGet/Packages/codepages.codepages_Microsoft.Winget.Source_8wekyb3d8bbwe
            rm -rf "$installed" && mkdir -p "$installed" "$local_app_data/Microsoft/WinGet/Links"
            (cd "$installed" && unzip -q "$zip")
            run=$local_app_data/Microsoft/WinGet/Links/$command.exe
            ln -sfn "$installed/$program" "$run"
        else
            # The version's folder, which takes what extract_dir holds, and
            # current, which leads to it.
            installed=$profile/scoop/apps/codepages
            rm -rf "$installed" "unpacked-$arch" && mkdir -p "$installed/$(basename "$(dirname "$url")")" "unpacked-$arch"
            (cd "unpacked-$arch" && unzip -q "$zip")
            cp -r "unpacked-$arch/$(dirname "$program")/." "$installed/$(basename "$(dirname "$url")")/"
            ln -sfn "$(basename "$(dirname "$url")")" "$installed/current"
            run=$installed/current/$command.exe
        fi
        loader=$WINE64
        if [ "$arch" = x86 ] || [ "$arch" = 32bit ]; then
            wine32_runs || { echo "# $manager $arch: not run, as $wine32_why" >&3; continue; }
            loader=$WINE32
        fi
        wine_answer env LC_ALL=ru_RU.UTF-8 "$loader" "$run"
        [ "$answer" = 1251-866 ] || { echo "$manager $arch: '$answer'"; return 1; }
        echo "# $manager $arch: ${run#"$WINEPREFIX/"} answers $answer" >&3
    done <fields
}

# The Debian packages that hold the file $1 and, where it is a link, the
# file it leads to, as name or name:arch. dpkg knows a file of /usr/lib as
# /lib/... where its package put it there.
owners_of() {
    local path
    for path in "$(realpath -s "$1")" "$(realpath "$1")"; do
        { dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "${path#/usr}" 2>/dev/null || true; } | sed 's/: .*//'
    done
}

@test "the record of the build names, at the versions installed here, the packages that make the bytes" {
    package_named "codepages-*.buildinfo"
    sed -n '/^Installed-Build-Depends:$/,/^[^ ]/p' "$package" | sed '1d; /^[^ ]/d; s/,$//' >depends
    LC_ALL=C sort -c depends
    printf '%s\n' cmake cmake-data rpm dpkg-dev gzip git xz-utils fakeroot >expected
    for compiler in x86_64-linux-gnu-g++ aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ i686-w64-mingw32-g++ x86_64-w64-mingw32-g++; do
        command -v "$compiler" >/dev/null || { echo "$compiler is not installed"; return 1; }
        {
            owners_of "$(command -v "$compiler")"
            # Its assembler and linker, its C++ library, and the headers of
            # its system where they are the machine's: windows.h and the C
            # runtime for Windows; for Linux the C++ library's, as the C
            # library's are Debian 11's.
            for part in as ld; do
                owners_of "$(command -v "$("$compiler" -print-prog-name="$part")")"
            done
            case $compiler in
            *mingw32*) libraries='libmsvcrt.a libstdc++.a' header=windows.h ;;
            *) libraries='libstdc++.so' header=cstdio ;;
            esac
            for library in $libraries; do
                owners_of "$("$compiler" -print-file-name="$library")"
            done
            owners_of "$(echo "#include <$header>" | "$compiler" -x c++ -M - | tr ' ' '\n' | grep -m 1 "/$header\$")"
        } >>expected
    done
    # The C++ library's development package, for one, only through a link.
    grep -q '^libstdc++-12-dev:' expected
    build_arch=$(dpkg --print-architecture)
    for package in $(sort -u expected); do
        name=${package%":$build_arch"}
        version=$(dpkg-query -W -f '${Version}' "$package")
        grep -qxF " $name (= $version)" depends || { echo "no $name $version in the record"; return 1; }
    done
    [ "$(sort -u expected | wc -l)" -gt 25 ]
}

@test "the record names the Debian packages that the Linux programs were built against, each with its suite, and none of the machine's C library headers" {
    package_named "codepages-*.buildinfo"
    sed -n '/^Sysroot-Packages:$/,/^[^ ]/p' "$package" | sed '1d; /^[^ ]/d; s/^ //' >sysroot
    sed 's/#.*//' "$BATS_TEST_DIRNAME/../packaging/sysroot.lock" |
        awk '$1 != "needs" && NF == 5 { print $3 ":" $1 " (= " $4 ") " $2 " " $5 }' | LC_ALL=C sort >pinned
    [ "$(wc -l <pinned)" -ge 12 ]
    cut -d ' ' -f 1-5 sysroot | diff pinned -
    # Each with its source package, as its pinned .deb's Source field names
    # it, or its own name where it has none.
    debs=${XDG_CACHE_HOME:-$HOME/.cache}/codepages/debs
    while read -r qualified _ version _ _ source; do
        deb=$debs/${qualified%:*}_${version%)}_${qualified#*:}.deb
        deb=${deb/_[0-9]:/_}  # the archive's file names leave out an epoch
        [ -f "$deb" ] || { echo "no $deb, which tools/sysroot fetched"; return 1; }
        expected=$(dpkg-deb -f "$deb" Source | cut -d ' ' -f 1)
        [ "$source" = "${expected:-${qualified%:*}}" ] || { echo "$qualified: source '$source', not '$expected'"; return 1; }
    done <sysroot
    # musl, which the tarballs' static programs are linked with, of each architecture.
    [ "$(grep -c "^musl-dev:[a-z0-9]* (= [^)]*) trixie " sysroot)" -eq 3 ]
    # The machine's C library headers, for its own architecture or a cross
    # compiler's, went into nothing that is shipped for Linux.
    sed -n '/^Installed-Build-Depends:$/,/^[^ ]/p' "$package" | sed '1d; /^[^ ]/d' >depends
    [ -s depends ]
    status=0
    grep -E '^ (libc6-dev|libc6-dev-[a-z0-9]+-cross|linux-libc-dev|linux-libc-dev-[a-z0-9]+-cross)(:[a-z0-9]+)? ' depends || status=$?
    [ "$status" -eq 1 ]
}

# The bill of materials $1, read with python3: for each component of type
# $2, a line of its bom-ref, name, version, purl and SHA-256 ("-" for none),
# and the bom-refs it depends on; the components inside others too.
sbom_components() {
    python3 - "$1" "$2" <<'PYTHON'
import json
import sys

document = json.load(open(sys.argv[1], encoding="utf-8"))
depends = {entry["ref"]: entry["dependsOn"] for entry in document["dependencies"]}


def walk(components):
    for component in components:
        if component["type"] == sys.argv[2]:
            sums = [found["content"] for found in component.get("hashes", []) if found["alg"] == "SHA-256"]
            print(component["bom-ref"], component["name"], component.get("version", "-"),
                  component.get("purl", "-"), (sums or ["-"])[0], *depends[component["bom-ref"]])
        walk(component.get("components", []))


walk(document["components"])
PYTHON
}

@test "the bill of materials is valid CycloneDX 1.6, and lists every other file of the release with its sum in SHA256SUMS and the program it holds" {
    package_named "codepages-*.cdx.json"
    sbom=$package
    status=0
    "$BATS_TEST_DIRNAME/validate-sbom" "$sbom" || status=$?
    [ "$status" -ne 77 ] || skip "python3-jsonschema is not installed"
    [ "$status" -eq 0 ]
    sbom_components "$sbom" file >files
    grep -v "  $(basename "$sbom")\$" "$DIST/SHA256SUMS" | sed 's/  / /' >listed
    [ "$(wc -l <listed)" -ge 12 ]
    awk '{ print $5, $2 }' files | diff listed -
    # Each package holds a program; the source tarball, the source packages,
    # the record and the manifests none.
    release=$(basename "$sbom" .cdx.json)
    while read -r ref name version purl sum held; do
        case $name in
        "$release.buildinfo" | "$release.tar.gz" | codepages_*.dsc | codepages_*.orig.tar.gz | \
            codepages_*.orig.tar.gz.asc | codepages_*.debian.tar.xz | codepages-*.src.rpm | winget/* | scoop/*) [ -z "$held" ] ;;
        *) [[ "$held" == program:* ]] ;;
        esac || { echo "$name holds '$held'"; return 1; }
    done <files
    # The dynamic programs need the system's glibc, which no program carries.
    sbom_components "$sbom" application >programs
    [ "$(grep -c '^program:glibc-[a-z0-9]* .* system:glibc' programs)" -eq 3 ] || { cat programs; return 1; }
    [ "$(grep -c 'system:glibc' programs)" -eq 3 ]
}

@test "the bill of materials names in each static program the musl that the lock pins, and the runtimes at the versions the record names" {
    package_named "codepages-*.cdx.json"
    sbom=$package
    sbom_components "$sbom" library >libraries
    # musl's package URL names the Debian release of its suite, and the
    # source package that its pinned .deb's Source field names.
    debs=${XDG_CACHE_HOME:-$HOME/.cache}/codepages/debs
    sed 's/#.*//' "$BATS_TEST_DIRNAME/../packaging/sysroot.lock" | awk '$3 == "musl-dev"' >musl-pins
    [ "$(wc -l <musl-pins)" -eq 3 ]
    while read -r arch suite name version sum; do
        deb=$debs/${name}_${version#*:}_$arch.deb
        [ -f "$deb" ] || { echo "no $deb, which tools/sysroot fetched"; return 1; }
        source=$(dpkg-deb -f "$deb" Source | cut -d ' ' -f 1)
        [ "$source" = musl ] || { echo "$deb: source '$source'"; return 1; }
        case $suite in trixie) distro=debian-13 ;; *) echo "no release known for $suite"; return 1 ;; esac
        echo "program:static-$arch/$name $name $version pkg:deb/debian/$name@$version?arch=$arch&distro=$distro&upstream=$source $sum"
    done <musl-pins >pinned
    grep ' musl-dev ' libraries | diff pinned -
    # libgcc in each of the eight programs, mingw-w64's runtime in the two
    # for Windows, each at the version of the record.
    package_named "codepages-*.buildinfo"
    grep -v ' musl-dev ' libraries | grep -v '^system:' >runtimes
    [ "$(grep -c -E '/(libgcc-[0-9]+-dev|gcc-mingw-w64-[a-z0-9-]+-win32)' runtimes)" -eq 8 ] || { cat runtimes; return 1; }
    [ "$(grep -c '/mingw-w64-[a-z0-9-]*-dev ' runtimes)" -eq 2 ]
    while read -r ref name version rest; do
        grep -qxF " $name (= $version)," "$package" || grep -qxF " $name (= $version)" "$package" ||
            { echo "the record names no $name $version"; return 1; }
    done <runtimes
}

@test "every deb package URL of the bill of materials names the Debian release and, where another, the source package that it came from" {
    package_named "codepages-*.cdx.json"
    sbom_components "$package" library | awk '$4 != "-" { print $2, $3, $4 }' >purls
    [ "$(wc -l <purls)" -eq 13 ] || { cat purls; return 1; }
    # The build machine's packages are of its own release, and their
    # sources are those that dpkg-query names; musl-dev is checked against
    # the lock above.
    distro=$(. /etc/os-release && echo "$ID-$VERSION_ID")
    while read -r name version purl; do
        [[ "$purl" == "pkg:deb/debian/$name@"* ]] || { echo "$purl"; return 1; }
        [ "$name" != musl-dev ] || { [[ "$purl" == *"&distro=debian-13&upstream=musl" ]] || { echo "$purl"; return 1; }; continue; }
        source=$(dpkg-query -W -f '${source:Package}\n' "$name" | sort -u)
        [ -n "$source" ] || { echo "dpkg-query knows no $name"; return 1; }
        qualifiers=${purl#*\?}
        expected="distro=$distro"
        [ "$source" = "$name" ] || expected+="&upstream=$source"
        [ "$qualifiers" = "$expected" ] || { echo "$name: '$qualifiers', not '$expected'"; return 1; }
    done <purls
    sort -u -k 3 purls | awk '{ print "# " $3 }' >&3
}

@test "the bill of materials names each program that each package installs by its own SHA-256" {
    package_named "codepages-*.cdx.json"
    sbom=$package
    sbom_components "$sbom" file | awk '{ print $2, $6 }' >holds
    sbom_components "$sbom" application | awk '{ print $1, $5 }' >programs
    local arch found=0
    for package in "$DIST"/codepages_*.deb "$DIST"/codepages-*.rpm "$DIST"/codepages-*-linux-*.tar.gz "$DIST"/codepages-*-win*.zip; do
        case $package in
        *.src.rpm) continue ;;  # the source RPM holds no program
        *.zip) rm -rf zip && mkdir zip && unzip -q "$package" -d zip && program=zip/$(basename "$package" .zip)/codepages.exe ;;
        *) unpack_linux_package "$package" unpacked ;;
        esac
        [ -f "$program" ] || { echo "no program in $package"; return 1; }
        digest=$(sha256sum <"$program" | cut -d ' ' -f 1)
        ref=$(awk -v name="$(basename "$package")" '$1 == name { print $2 }' holds)
        [ -n "$ref" ] || { echo "$(basename "$package") holds no program in the bill"; return 1; }
        [ "$(awk -v ref="$ref" '$1 == ref { print $2 }' programs)" = "$digest" ] ||
            { echo "$(basename "$package"): $ref is not named by $digest"; cat programs; return 1; }
        echo "# $(basename "$package"): $ref $digest" >&3
        found=$((found + 1))
    done
    [ "$found" -eq 10 ]
}

# The shipped Linux programs as in WSL, in the Debian 11 root: each runs
# under qemu's user mode, whose -r gives it WSL's kernel release when it
# asks uname(), as it does with the paths it ships with; WSL's files are
# plain files of the root, whose /proc is not mounted; and reg.exe is a
# script of the test's own on the C: drive at /mnt/c. The distribution's
# own answer, which every failure falls back to, is 932-932.
WSL_RELEASE=5.15.167.4-microsoft-standard-WSL2

# Makes DEBIAN11_ROOT a stand-in WSL, with the qemu of each architecture
# at /opt/qemu and the programs to try: the amd64 .deb's, installed; each
# tarball's, in /opt/tarball-ARCH; and the README's release build
# (CODEPAGES), with this machine's C library and loader, in /opt/readme.
# Sets $wsl and $wsl_inside for wsl_stand_in.bash, and $in_wsl_programs,
# one "name|arch|path" a line.
make_root_wsl() {
    [ -n "${DEBIAN11_ROOT-}" ] || skip "no Debian 11 root given (DEBIAN11_ROOT)"
    [ "$(id -u)" = 0 ] || skip "chroot needs root"
    root=$DEBIAN11_ROOT wsl=$DEBIAN11_ROOT wsl_inside=
    # The root's own /proc, if mounted, must not be written to.
    ! mountpoint -q "$root/proc" || { echo "$root/proc is mounted"; return 1; }
    clean_root_wsl
    wsl_stand_in
    printf 'LANG=ja_JP.UTF-8\n' >"$root/etc/locale.conf"
    mkdir -p "$root/opt/qemu" "$root/opt/readme"
    local arch emulator
    for emulator in qemu-x86_64-static qemu-aarch64-static qemu-arm-static; do
        cp "$(command -v "$emulator")" "$root/opt/qemu/"
    done

    package_named "codepages_*_amd64.deb"
    cp "$package" "$root/tmp/codepages.deb"
    chroot "$root" dpkg -i /tmp/codepages.deb >install 2>&1 || { cat install; return 1; }
    in_wsl_programs="deb amd64|x86_64|/usr/bin/codepages"
    for arch in $TARBALL_ARCHES; do
        package_named "codepages-*-linux-$arch.tar.gz"
        mkdir -p "$root/opt/tarball-$arch"
        tar -xzf "$package" -C "$root/opt/tarball-$arch" --strip-components=1
        in_wsl_programs+=$'\n'"tarball $arch|$arch|/opt/tarball-$arch/bin/codepages"
    done
    # The README's build needs this machine's C library, newer than Debian
    # 11's: its loader, given as the program, loads it from there.
    cp "$CODEPAGES" "$root/opt/readme/codepages"
    cp "$(readlink -f /lib64/ld-linux-x86-64.so.2)" "$root/opt/readme/ld-linux-x86-64.so.2"
    cp "$(readlink -f /lib/x86_64-linux-gnu/libc.so.6)" "$root/opt/readme/libc.so.6"
    in_wsl_programs+=$'\n'"README build|x86_64|/opt/readme/ld-linux-x86-64.so.2 --library-path /opt/readme /opt/readme/codepages"
}

clean_root_wsl() {
    chroot "$root" dpkg --purge codepages >/dev/null 2>&1 || true
    rm -rf "$root/tmp/codepages.deb" "$root/opt/qemu" "$root/opt/readme" "$root"/opt/tarball-* \
        "$root/proc/sys" "$root/mnt/c" "$root/mnt/d" "$root/etc/wsl.conf" "$root/etc/locale.conf" \
        "$root"/listing-* "$root/notes" "$root/regpid" "$root/run/WSL" "$root"/tmp/codepages-* \
        "$root/home/plain" "$root/opt/in-folder"
    chmod 1777 "$root/tmp"
}

# The processes that a test starts to stand for live ones (sleep 3600 &)
# end with it, having lived as long as it needed, however long a busy
# machine made it.
teardown() {
    local job
    for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
    # And a reg.exe that should have ended with the program, where it did not.
    [ -z "${root-}" ] || [ ! -s "$root/regpid" ] || kill "$(cat "$root/regpid")" 2>/dev/null || true
    [ -z "${wsl-}" ] || clean_root_wsl
}

# emulated ARCH RELEASE PROGRAM...: the words that run PROGRAM, a path in
# the root with any arguments before it, under qemu in the root, with the
# kernel release RELEASE ('-': WSL 2's).
emulated() {
    local arch=$1 release=$2 emulator
    [ "$release" != - ] || release=$WSL_RELEASE
    shift 2
    case $arch in
    x86_64) emulator=qemu-x86_64-static ;;
    aarch64) emulator=qemu-aarch64-static ;;
    armhf) emulator=qemu-arm-static ;;
    esac
    echo "/opt/qemu/$emulator" -r "$release" "$@"
}

# in_wsl ARCH RELEASE PROGRAM...: the command that runs PROGRAM as in WSL,
# as root, as emulated says.
in_wsl() {
    # shellcheck disable=SC2046 # the command's words
    echo chroot "$root" $(emulated "$@")
}

# The plain user that runs the programs in the root, and another user.
PLAIN=1000 OTHER=1001

# as_plain_user FOLDER ARCH RELEASE PROGRAM...: the command that runs
# PROGRAM as in_wsl does, but as the plain user and in FOLDER of the root:
# the user's home folder, /home/plain, or "removed" for one that is removed
# once the user is in it.
as_plain_user() {
    local folder=$1
    shift
    mkdir -p "$root/home/plain"
    chown "$PLAIN:$PLAIN" "$root/home/plain"
    cat >"$root/opt/in-folder" <<'SCRIPT'
#!/bin/sh
if [ "$1" = removed ]; then
    mkdir /tmp/removed && cd /tmp/removed && rmdir /tmp/removed
else
    cd "$1"
fi || exit 125
shift
exec "$@"
SCRIPT
    chmod 755 "$root/opt/in-folder"
    # shellcheck disable=SC2046 # the command's words
    echo chroot --userspec="$PLAIN:$PLAIN" "$root" /opt/in-folder "$folder" $(emulated "$@")
}

# as_user root|plain ARCH RELEASE PROGRAM...: the command that runs PROGRAM
# as in WSL, as root as in_wsl does, or as the plain user from its home
# folder as as_plain_user does.
as_user() {
    local user=$1
    shift
    if [ "$user" = root ]; then
        in_wsl "$@"
    else
        as_plain_user /home/plain "$@"
    fi
}

# owned_by UID MODE PATH: PATH becomes the user UID's, with MODE.
owned_by() {
    chown "$1:$1" "$3" && chmod "$2" "$3"
}

# Runs the command "$@", with standard output in `out` and the time it took
# in $took_ms, and shows a line of the table of answers.
timed_run() {
    local started
    started=$(date +%s%N)
    run_program "$@"
    took_ms=$((($(date +%s%N) - started) / 1000000))
    echo "# $what: $(cat out) ($status) in $took_ms ms" >&3
}

@test "every shipped Linux program, as in WSL, answers the host's pair, and falls back where interop is off" {
    make_root_wsl
    listing 1250 852 | fake_reg_exe
    while IFS='|' read -r name arch program; do
        # case | WSLInterop | WSLInterop-late | kernel release ('-': WSL 2's) | expected ('-': none)
        while IFS='|' read -r case first late release expected; do
            rm -f "$root"/proc/sys/fs/binfmt_misc/* "$root/notes/ran"
            [ "$first" = - ] || interop WSLInterop "$first"
            [ "$late" = - ] || interop WSLInterop-late "$late"
            what="$name, $case"
            # shellcheck disable=SC2046 # the command's words
            timed_run $(in_wsl "$arch" "$release" $program)
            assert_report "$expected" || { echo "$what"; return 1; }
            if [ "$expected" = 1250-852 ]; then
                [ "$(cat "$root/notes/ran")" = 'query HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage' ] || { echo "$what"; return 1; }
            else
                [ ! -e "$root/notes/ran" ] || { echo "$what: reg.exe ran"; return 1; }
            fi
        done <<'CASES'
the host's answer|enabled|-|-|1250-852
only WSLInterop-late|-|enabled|-|1250-852
WSL 1|enabled|-|4.4.0-19041-Microsoft|1250-852
interop disabled|disabled|-|-|932-932
not WSL|enabled|-|6.1.0-28-amd64|932-932
CASES
    done <<<"$in_wsl_programs"
}

@test "the amd64 .deb's program, as in WSL, reads wsl.conf as WSL does" {
    make_root_wsl
    mkdir -p "$root/windir/c/Windows/System32" "$root/win dir/c/Windows/System32"
    listing 1250 852 | fake_reg_exe
    listing 1257 775 | fake_reg_exe windir/c/Windows/System32/reg.exe
    listing 1257 775 | fake_reg_exe "win dir/c/Windows/System32/reg.exe"
    # wsl.conf | expected
    while IFS='|' read -r conf expected; do
        printf "$conf" >"$root/etc/wsl.conf"
        what="deb amd64, wsl.conf '$conf'"
        timed_run $(in_wsl x86_64 - /usr/bin/codepages)
        assert_report "$expected" || { echo "$what"; return 1; }
    done <<'CASES'
[automount]\nroot = /windir/\n|1257-775
[Automount]\nRoot = /windir/\n|1257-775
[automount]\nroot = /windir/ # drives\n|1257-775
[automount] # comment\nroot = /windir\n|1257-775
[automount]\r\nroot = "/win dir/"\r\n|1257-775
[automount]\nroot = /mnt/\nroot = /windir/\n|1250-852
[automount]\nroot = windir/\n|1250-852
CASES
}

@test "the amd64 .deb's program, as in WSL, gives up on a reg.exe that hangs, and reg.exe ends with it" {
    make_root_wsl
    echo 'sleep 60' | fake_reg_exe
    what="deb amd64, reg.exe hangs"
    timed_run $(in_wsl x86_64 - /usr/bin/codepages)
    assert_report 932-932
    # The limit is 5 seconds; the bound above it is many times what giving
    # up takes, however busy the machine.
    [ "$took_ms" -ge 5000 ] && [ "$took_ms" -lt 30000 ] || { echo "answered after $took_ms ms"; return 1; }

    # A reg.exe that would outlive any wait of the test, however busy the
    # machine, unless it dies with the program.
    echo "echo \$\$ >/regpid.new; mv /regpid.new /regpid; exec sleep 3600" | fake_reg_exe
    for signal in INT TERM KILL; do
        rm -f "$root/regpid"
        perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die' -- $(in_wsl x86_64 - /usr/bin/codepages) >out 2>err &
        program=$!
        for _ in $(seq 3000); do [ -e "$root/regpid" ] && break; sleep 0.01; done
        [ -e "$root/regpid" ] || { echo "$signal: reg.exe did not start"; return 1; }
        kill -s "$signal" "$program"
        status=0
        wait "$program" || status=$?
        [ "$status" -gt 128 ] || { echo "$signal: the program ended with $status"; return 1; }
        regpid=$(cat "$root/regpid")
        if ended "$regpid"; then left=nothing; else left="reg.exe ($regpid)"; fi
        echo "# deb amd64, ended by SIG$signal while reg.exe ran: status $status, left running: $left" >&3
        [ "$left" = nothing ]
    done
}

# Runs the function $1 for each shipped program, as in WSL, with $name,
# $arch and $program set from each "name|arch|path" of $in_wsl_programs.
for_each_program() {
    while IFS='|' read -r name arch program; do
        "$1" || { echo "$name"; return 1; }
    done <<<"$in_wsl_programs"
}

@test "every shipped Linux program, as in WSL and as a plain user, starts reg.exe in its own folder, wherever the caller is" {
    make_root_wsl
    listing 1250 852 | fake_reg_exe
    folders() {
        local folder
        for folder in /home/plain / removed; do
            rm -f "$root/notes/folder"
            what="$name, from $folder"
            # shellcheck disable=SC2046 # the command's words
            timed_run $(as_plain_user "$folder" "$arch" - $program)
            assert_report 1250-852 || return 1
            [ "$(cat "$root/notes/folder")" = /mnt/c/Windows/System32 ] ||
                { echo "$what: reg.exe started in $(cat "$root/notes/folder")"; return 1; }
        done
    }
    for_each_program folders
}

@test "every shipped Linux program, as in WSL and as a plain user, keeps the host's answer for the boot" {
    make_root_wsl
    kept=$(kept_file "$PLAIN")
    keeps() {
        rm -f "$kept" "$root/notes/ran"
        new_boot
        listing 1250 852 | fake_reg_exe
        what="$name, first call of a boot"
        # shellcheck disable=SC2046 # the command's words
        timed_run $(as_plain_user /home/plain "$arch" - $program)
        assert_report 1250-852 || return 1
        [ "$(wc -l <"$root/notes/ran")" = 1 ] || { echo "reg.exe did not run once"; return 1; }
        [ "$(stat -c %F:%a:%u "$kept")" = "regular file:600:$PLAIN" ] && [ "$(cat "$kept")" = "$boot 1250-852" ] ||
            { ls -l "$kept"; cat "$kept"; return 1; }
        # The second call of the boot runs no reg.exe, whatever it would answer.
        listing 1257 775 | fake_reg_exe
        what="$name, kept call"
        # shellcheck disable=SC2046 # the command's words
        timed_run $(as_plain_user /home/plain "$arch" - $program)
        assert_report 1250-852 || return 1
        [ "$(wc -l <"$root/notes/ran")" = 1 ] || { echo "reg.exe ran again"; return 1; }
        # A new boot asks again.
        new_boot
        what="$name, first call of a new boot"
        # shellcheck disable=SC2046 # the command's words
        timed_run $(as_plain_user /home/plain "$arch" - $program)
        assert_report 1257-775 || return 1
        [ "$(wc -l <"$root/notes/ran")" = 2 ] || { echo "reg.exe did not run again"; return 1; }
    }
    for_each_program keeps
}

@test "every shipped Linux program, as in WSL and as a plain user, believes only its own well-formed kept file" {
    make_root_wsl
    kept=$(kept_file "$PLAIN")
    new_boot
    listing 1257 775 | fake_reg_exe
    genuine="$boot 1250-852"
    distrusts() {
        # what stands at the name | replaced by the user's own
        while IFS='|' read -r case replaced; do
            rm -rf "$kept" "$root/tmp/genuine" "$root/notes/ran"
            printf '%s\n' "$genuine" >"$root/tmp/genuine"
            owned_by "$PLAIN" 600 "$root/tmp/genuine"
            case $case in
            "a link to a genuine file") ln -s genuine "$kept" && chown -h "$PLAIN:$PLAIN" "$kept" ;;
            "another user's genuine file") mv "$root/tmp/genuine" "$kept" && owned_by "$OTHER" 600 "$kept" ;;
            "another user's link to a genuine file") ln -s genuine "$kept" && chown -h "$OTHER:$OTHER" "$kept" ;;
            "a file that group or others may write") mv "$root/tmp/genuine" "$kept" && owned_by "$PLAIN" 622 "$kept" ;;
            "a folder") mkdir "$kept" && owned_by "$PLAIN" 700 "$kept" ;;
            "a malformed file") printf '1250-852\n' >"$kept" && owned_by "$PLAIN" 600 "$kept" ;;
            "a truncated file") printf '%s' "${genuine%???}" >"$kept" && owned_by "$PLAIN" 600 "$kept" ;;
            "a huge file") { printf '%s\n' "$genuine"; head -c 1000000 /dev/zero; } >"$kept" && owned_by "$PLAIN" 600 "$kept" ;;
            *) echo "unknown case: $case"; return 1 ;;
            esac
            what="$name, $case"
            # shellcheck disable=SC2046 # the command's words
            timed_run $(as_plain_user /home/plain "$arch" - $program)
            assert_report 1257-775 || return 1
            [ -e "$root/notes/ran" ] || { echo "$what: reg.exe did not run"; return 1; }
            if [ "$replaced" = yes ]; then
                [ "$(stat -c %F:%a:%u "$kept")" = "regular file:600:$PLAIN" ] && [ "$(cat "$kept")" = "$boot 1257-775" ] ||
                    { echo "$what: not replaced"; ls -l "$kept"; return 1; }
            elif [ -L "$kept" ]; then
                [ "$(readlink "$kept")" = genuine ] || { echo "$what: replaced"; return 1; }
            elif [ -f "$kept" ]; then
                [ "$(cat "$kept")" = "$genuine" ] || { echo "$what: replaced"; return 1; }
            fi
            [ ! -e "$root/tmp/genuine" ] || [ "$(cat "$root/tmp/genuine")" = "$genuine" ] ||
                { echo "$what: written through"; return 1; }
            [ -z "$(find "$root/tmp" -maxdepth 1 -name 'codepages-*.*')" ] || { echo "$what: a stray file is left"; return 1; }
        done <<'CASES'
a link to a genuine file|yes
another user's genuine file|no
another user's link to a genuine file|no
a file that group or others may write|yes
a folder|no
a malformed file|yes
a truncated file|yes
a huge file|yes
CASES
    }
    for_each_program distrusts
}

@test "every shipped Linux program, as in WSL and as a plain user, keeps no fallback, answers where /tmp is not its to write, and agrees with itself 16 times at once" {
    make_root_wsl
    kept=$(kept_file "$PLAIN")
    new_boot
    others() {
        rm -f "$kept"
        echo 'exit 1' | fake_reg_exe
        what="$name, reg.exe fails"
        # shellcheck disable=SC2046 # the command's words
        timed_run $(as_plain_user /home/plain "$arch" - $program)
        assert_report 932-932 || return 1
        [ ! -e "$kept" ] || { echo "$what: the fallback was kept"; return 1; }

        listing 1250 852 | fake_reg_exe
        chmod 755 "$root/tmp"
        what="$name, /tmp not the user's to write"
        # shellcheck disable=SC2046 # the command's words
        timed_run $(as_plain_user /home/plain "$arch" - $program)
        chmod 1777 "$root/tmp"
        assert_report 1250-852 || return 1
        [ ! -e "$kept" ] || return 1

        local i command
        # shellcheck disable=SC2046 # the command's words
        command=$(as_plain_user /home/plain "$arch" - $program)
        for i in $(seq 16); do
            $command >"out-$i" 2>"err-$i" &
        done
        wait
        for i in $(seq 16); do
            [ "$(cat "out-$i")" = 1250-852 ] && [ ! -s "err-$i" ] || { echo "run $i: $(cat "out-$i" "err-$i")"; return 1; }
        done
        [ "$(cat "$kept")" = "$boot 1250-852" ] && [ -z "$(find "$root/tmp" -maxdepth 1 -name 'codepages-*.*')" ] ||
            { ls -la "$root/tmp"; return 1; }
        echo "# $name, 16 runs at once: all 1250-852, one kept file" >&3
    }
    for_each_program others
}

@test "every shipped Linux program, as in WSL and as a plain user, gives reg.exe a live interop socket when its own is missing or dead" {
    make_root_wsl
    # A process of root's, which the plain user can see but not signal,
    # serves the one live socket; reg.exe answers only through it.
    sleep 3600 &
    server=$!
    ended=$(ended_pid)
    interop_socket "run/WSL/${server}_interop"
    interop_socket "run/WSL/${ended}_interop"
    touch -h -d '1 hour ago' "$root/run/WSL/${server}_interop"
    { echo "[ \"\$WSL_INTEROP\" = /run/WSL/${server}_interop ] || exit 1"; listing 1250 852; } | fake_reg_exe
    sockets() {
        # the caller's WSL_INTEROP ('-': none) | expected
        while IFS='|' read -r callers expected; do
            what="$name, WSL_INTEROP $callers"
            if [ "$callers" = - ]; then
                # shellcheck disable=SC2046 # the command's words
                timed_run env -u WSL_INTEROP $(as_plain_user /home/plain "$arch" - $program)
            else
                # shellcheck disable=SC2046 # the command's words
                timed_run env WSL_INTEROP="$callers" $(as_plain_user /home/plain "$arch" - $program)
            fi
            assert_report "$expected" || return 1
        done <<CASES
-|1250-852
/run/WSL/${ended}_interop|1250-852
/nowhere/${server}_interop|1250-852
CASES
    }
    for_each_program sockets
    # With no live socket, every call falls back.
    kill "$server"
    wait "$server" || true
    no_live_socket() {
        what="$name, no live socket"
        # shellcheck disable=SC2046 # the command's words
        timed_run env -u WSL_INTEROP $(as_plain_user /home/plain "$arch" - $program)
        assert_report 932-932
    }
    for_each_program no_live_socket
}

@test "every shipped Linux program, as in WSL, as root and as a plain user, answers at once where wsl.conf switches interop off, though the registration stays enabled" {
    make_root_wsl
    listing 1250 852 | fake_reg_exe
    switched_off() {
        local user value expected command
        for user in root plain; do
            # enabled | expected
            while IFS='|' read -r value expected; do
                rm -f "$root/notes/ran"
                if [ "$value" = "[network] false" ]; then
                    printf '[network]\nenabled = false\n' >"$root/etc/wsl.conf"
                    rm -f "$root/notes/interop-off"
                else
                    interop_setting "$value"
                fi
                what="$name, $user, enabled = $value"
                # shellcheck disable=SC2046 # the command's words
                timed_run $(as_user "$user" "$arch" - $program)
                assert_report "$expected" || { echo "$what"; return 1; }
                if [ "$expected" = 932-932 ]; then
                    [ ! -e "$root/notes/ran" ] || { echo "$what: reg.exe ran"; return 1; }
                    # Not held up for the limit of 5 seconds by a reg.exe that waits.
                    [ "$took_ms" -lt 5000 ] || { echo "$what: answered after $took_ms ms"; return 1; }
                else
                    [ -e "$root/notes/ran" ] || { echo "$what: reg.exe did not run"; return 1; }
                fi
            done <<'CASES'
false|932-932
False|932-932
FALSE|932-932
0|932-932
maybe|1250-852
[network] false|1250-852
CASES
        done
    }
    for_each_program switched_off
}

@test "every shipped Linux program, as in WSL, as root and as a plain user, never gives reg.exe a newer socket that another user planted" {
    make_root_wsl
    command -v setpriv >/dev/null || skip "setpriv is not installed"
    # WSL's socket, root's, served by a process of root's; and a newer one
    # that another user planted, named after that user's own process.
    sleep 3600 &
    server=$!
    setpriv --reuid="$OTHER" --regid="$OTHER" --clear-groups sleep 3600 &
    planter=$!
    interop_socket "run/WSL/${server}_interop"
    touch -h -d '1 hour ago' "$root/run/WSL/${server}_interop"
    interop_socket "run/WSL/${planter}_interop"
    chown -h "$OTHER:$OTHER" "$root/run/WSL/${planter}_interop"
    listing 1250 852 | fake_reg_exe
    planted() {
        local user
        for user in root plain; do
            rm -f "$root/notes/interop"
            what="$name, $user, beside a planted socket"
            # shellcheck disable=SC2046 # the command's words
            timed_run env -u WSL_INTEROP $(as_user "$user" "$arch" - $program)
            assert_report 1250-852 || { echo "$what"; return 1; }
            echo "#   reg.exe got $(cat "$root/notes/interop")" >&3
            [ "$(cat "$root/notes/interop")" = "/run/WSL/${server}_interop" ] ||
                { echo "$what: reg.exe got '$(cat "$root/notes/interop")'"; return 1; }
        done
    }
    for_each_program planted
    kill "$server" "$planter"
}

@test "every shipped Linux program, as in WSL, as root and as a plain user, believes no kept file written before the boot began" {
    make_root_wsl
    new_boot
    listing 1257 775 | fake_reg_exe
    began=$(($(date +%s) - $(cut -d . -f 1 /proc/uptime)))
    older() {
        local user uid kept
        for user in root plain; do
            uid=0
            [ "$user" = root ] || uid=$PLAIN
            kept=$(kept_file "$uid")
            rm -f "$root/notes/ran"
            printf '%s 1250-852\n' "$boot" >"$kept"
            owned_by "$uid" 600 "$kept"
            touch -d "@$((began - 60))" "$kept"
            what="$name, $user, a kept file of a minute before the boot"
            # shellcheck disable=SC2046 # the command's words
            timed_run $(as_user "$user" "$arch" - $program)
            assert_report 1257-775 || return 1
            [ -e "$root/notes/ran" ] || { echo "$what: reg.exe did not run"; return 1; }
            [ "$(cat "$kept")" = "$boot 1257-775" ] || { echo "$what: not replaced"; return 1; }
        done
    }
    for_each_program older
}

@test "every shipped Linux program, as in WSL, as root and as a plain user, finds Windows on D: and starts reg.exe there" {
    make_root_wsl
    mkdir -p "$root/mnt/d/Windows/System32"
    listing 1250 852 | fake_reg_exe mnt/d/Windows/System32/reg.exe
    on_d() {
        local user
        for user in root plain; do
            rm -f "$root/notes/folder"
            what="$name, $user, Windows on D:"
            # shellcheck disable=SC2046 # the command's words
            timed_run $(as_user "$user" "$arch" - $program)
            assert_report 1250-852 || return 1
            [ "$(cat "$root/notes/folder")" = /mnt/d/Windows/System32 ] ||
                { echo "$what: reg.exe started in $(cat "$root/notes/folder")"; return 1; }
        done
    }
    for_each_program on_d
}
