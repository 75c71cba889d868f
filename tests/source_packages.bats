#!/usr/bin/env bats
# The source packages of a release, as DIST holds them, built as the
# distributions' build services build them.
#
# The Debian source package is built in SERVICE_ROOT, a clean Debian root
# that debootstrap --variant=minbase made and that this file changes: with
# dpkg-dev, fakeroot and the Build-Depends that the .dsc declares alone
# installed (apt-get build-dep, from the root's own archive), as a plain
# user, with no network, by dpkg-buildpackage -us -uc -b, which runs the
# project's tests. The build is made once, in setup_file; each test reads
# what it left. Then lintian on the .dsc and on the .debs, the .deb's
# program, autopkgtest with its null runner, and a second build, at another
# path, by another user, in another time zone, which must give the same
# .deb. tests/debian-source-builds runs this file in a root of each Debian
# release.
#
# The source RPM is rebuilt here, as a plain user, by rpmbuild --rebuild,
# and rpmlint looks at the RPM spec, the source RPM and the package.

load helpers

setup_file() {
    export BUILT=$BATS_FILE_TMPDIR/built
    mkdir -p "$BUILT"
    [ -n "${DIST-}" ] || return 0
    dsc=$(echo "$DIST"/codepages_*-1.dsc)
    version=$(basename "$dsc" -1.dsc)
    export DSC=$dsc VERSION=${version#codepages_}
    [ -n "${SERVICE_ROOT-}" ] && [ "$(id -u)" = 0 ] || return 0
    local root=$SERVICE_ROOT
    chmod 0755 "$root"  # a system's root, which every user enters
    # The machine's /proc and terminals, as a build service's root has
    # them.
    mount -t proc proc "$root/proc"
    mount --bind /dev/pts "$root/dev/pts"
    # Only the .dsc and its two tarballs, in a folder of the root's.
    mkdir -p "$root/build"
    cp "$DSC" "$DIST/codepages_$VERSION.orig.tar.gz" "$DIST/codepages_$VERSION-1.debian.tar.xz" "$root/build/"
    {
        chroot "$root" env DEBIAN_FRONTEND=noninteractive sh -c 'apt-get update &&
            apt-get install -y --no-install-recommends dpkg-dev fakeroot &&
            cd /build && apt-get build-dep -y ./codepages_*.dsc' && chroot "$root" dpkg-query -W >"$BUILT/installed"
        echo $? >"$BUILT/build-dep.status"
    } >"$BUILT/build-dep.log" 2>&1
    [ "$(cat "$BUILT/build-dep.status")" = 0 ] || return 0
    chroot "$root" useradd --create-home builder
    chroot "$root" useradd --create-home another-builder
    # The first build runs the tests; the second, which need only give the
    # same .deb, does not.
    local status=0
    service_build builder /build/first UTC 022 "" >"$BUILT/first.log" 2>&1 || status=$?
    echo "$status" >"$BUILT/first.status"
    status=0
    service_build another-builder /build/at/a/longer/path/second Pacific/Auckland 002 nocheck \
        >"$BUILT/second.log" 2>&1 || status=$?
    echo "$status" >"$BUILT/second.status"
}

# service_build USER FOLDER TZ UMASK DEB_BUILD_OPTIONS: unpacks the source
# package into FOLDER of the root, as USER, and builds it there, with no
# network.
service_build() {
    local root=$SERVICE_ROOT
    mkdir -p "$root$2"
    chroot "$root" chown "$1:" "$2"
    # shellcheck disable=SC2016 # the words are the inner shell's
    unshare --net chroot --userspec="$1:$1" "$root" env -i HOME="/home/$1" PATH=/usr/bin:/bin \
        LC_ALL=C.UTF-8 TZ="$3" DEB_BUILD_OPTIONS="$5" sh -c 'umask "$1" && cd "$2" &&
            dpkg-source -x /build/codepages_*.dsc source && cd source && dpkg-buildpackage -us -uc -b -jauto' \
        sh "$4" "$2"
}

setup() {
    cd "$BATS_TEST_TMPDIR"
}

teardown_file() {
    [ -n "${SERVICE_ROOT-}" ] && [ "$(id -u)" = 0 ] || return 0
    umount "$SERVICE_ROOT/dev/pts" "$SERVICE_ROOT/proc" 2>/dev/null || true
}

# Skips a test that needs the root's builds.
needs_service_root() {
    [ -n "${DIST-}" ] || skip "no release given (DIST)"
    [ -n "${SERVICE_ROOT-}" ] || skip "no clean Debian root given (SERVICE_ROOT)"
    [ "$(id -u)" = 0 ] || skip "chroot needs root"
}

# Fails a test that needs a build that did not run, as apt-get build-dep
# failed, saying so.
needs_build() {
    [ -e "$BUILT/$1.status" ] || { echo "no build: apt-get build-dep failed"; tail -n 30 "$BUILT/build-dep.log"; return 1; }
}

# The .deb that the build in FOLDER of the root made, in $deb.
built_deb() {
    deb=$(echo "$SERVICE_ROOT$1"/codepages_"$VERSION"-1_*.deb)
    [ -f "$deb" ] || { echo "no .deb in $1: $(ls "$SERVICE_ROOT$1")"; return 1; }
}

@test "lintian --pedantic finds nothing in the .dsc" {
    [ -n "${DIST-}" ] || skip "no release given (DIST)"
    command -v lintian >/dev/null || skip "lintian is not installed"
    lintian --pedantic -I -E "$DSC" >tags 2>err || { cat tags err; return 1; }
    [ ! -s tags ] || { cat tags; return 1; }
}

@test "apt-get build-dep installs, in a clean Debian root, what the .dsc declares" {
    needs_service_root
    [ "$(cat "$BUILT/build-dep.status")" = 0 ] || { tail -n 30 "$BUILT/build-dep.log"; return 1; }
    for package in cmake bats libgtest-dev python3 debhelper dpkg-dev fakeroot; do
        grep -q "^$package[:	]" "$BUILT/installed" || { echo "$package is not installed"; return 1; }
    done
}

@test "dpkg-buildpackage builds it as a plain user, with no network, and the project's tests run and pass" {
    needs_service_root
    needs_build first
    [ "$(cat "$BUILT/first.status")" = 0 ] || { tail -n 60 "$BUILT/first.log"; return 1; }
    summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "$BUILT/first.log") ||
        { echo "ctest did not run:"; tail -n 60 "$BUILT/first.log"; return 1; }
    [[ "$summary" == "100% tests passed, 0 tests failed out of "* ]] || { echo "$summary"; return 1; }
    skipped=$(grep -c '\*\*\*Skipped' "$BUILT/first.log" || true)
    echo "# $(. "$SERVICE_ROOT/etc/os-release" && echo "$PRETTY_NAME"): $summary, $skipped of them skipped" >&3
    grep -A 100 '^The following tests did not run:' "$BUILT/first.log" | grep -E '^\s+[0-9]+ - ' >&3 || true
    built_deb /build/first
}

@test "lintian --pedantic finds nothing in the .debs that the build made" {
    needs_service_root
    command -v lintian >/dev/null || skip "lintian is not installed"
    built_deb /build/first
    lintian --pedantic -I -E "$SERVICE_ROOT"/build/first/*.deb >tags 2>err || { cat tags err; return 1; }
    [ ! -s tags ] || { cat tags; return 1; }
}

@test "the built .deb installs, and its program answers the system's locale setting" {
    needs_service_root
    built_deb /build/first
    cp "$deb" "$SERVICE_ROOT/build/installed.deb"
    chroot "$SERVICE_ROOT" dpkg -i /build/installed.deb >install 2>&1 || { cat install; return 1; }
    rm -f "$SERVICE_ROOT/etc/locale.conf"
    printf 'LANG=ru_RU.UTF-8\n' >"$SERVICE_ROOT/etc/default/locale"
    run_program chroot "$SERVICE_ROOT" /usr/bin/codepages
    rm "$SERVICE_ROOT/etc/default/locale"
    assert_report 1251-866
}

@test "autopkgtest, with the null runner, passes in the root" {
    needs_service_root
    built_deb /build/first
    cp "$deb" "$SERVICE_ROOT/build/tested.deb"
    chroot "$SERVICE_ROOT" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends autopkgtest \
        >install 2>&1 || { cat install; return 1; }
    status=0
    chroot "$SERVICE_ROOT" autopkgtest --no-built-binaries /build/tested.deb "/build/$(basename "$DSC")" -- null \
        >autopkgtest 2>&1 || status=$?
    grep -E '^(not )?ok: ' autopkgtest | sed 's/^/# /' >&3 || true
    sed -n '/@@@@@@@@@@@@@@@@@@@@ summary/,$p' autopkgtest | sed 's/^/# /' >&3
    [ "$status" = 0 ] || { cat autopkgtest; return 1; }
    grep -Eq '^answers +PASS' autopkgtest
}

@test "a second build, at another path, by another user, in another time zone and umask, gives the same .deb" {
    needs_service_root
    needs_build second
    [ "$(cat "$BUILT/second.status")" = 0 ] || { tail -n 40 "$BUILT/second.log"; return 1; }
    built_deb /build/first
    first=$deb
    built_deb /build/at/a/longer/path/second
    cmp "$first" "$deb" || {
        command -v diffoscope >/dev/null && diffoscope --text - "$first" "$deb"
        return 1
    }
}

@test "the source RPM rebuilds, as a plain user, into a package of the program and its manual page" {
    [ -n "${DIST-}" ] || skip "no release given (DIST)"
    command -v rpmbuild >/dev/null || skip "rpmbuild is not installed"
    # In a folder that a plain user may write to, as that user: root runs
    # it as nobody. Debian's rpm knows none of the packages that the RPM spec
    # requires to build, which are there all the same: --nodeps. The tests
    # run in the Debian build; --without check builds none.
    rebuild=$(mktemp -d)
    chmod 0755 "$rebuild"
    cp "$DIST"/codepages-*-1.src.rpm "$rebuild/"
    [ "$(id -u)" != 0 ] || chown nobody: "$rebuild"
    command=(env HOME="$rebuild" rpmbuild --rebuild --nodeps --without check --define "_topdir $rebuild/top"
        "$rebuild"/codepages-*-1.src.rpm)
    status=0
    if [ "$(id -u)" = 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups "${command[@]}" >log 2>&1 || status=$?
    else
        "${command[@]}" >log 2>&1 || status=$?
    fi
    rpm=$(echo "$rebuild"/top/RPMS/*/codepages-*.rpm)
    cp "$rpm" "$BUILT/" 2>/dev/null || true
    rm -rf "$rebuild"
    [ "$status" = 0 ] || { tail -n 40 log; return 1; }
    rpm=$BUILT/$(basename "$rpm")
    [ -f "$rpm" ] || { echo "no package was made"; tail -n 40 log; return 1; }
    rpm -qpl "$rpm" 2>/dev/null >files
    grep -qx /usr/bin/codepages files && grep -qx /usr/share/man/man1/codepages.1.gz files || { cat files; return 1; }
    echo "$rpm" >"$BUILT/rpm"
}

@test "rpmlint, with rpmlint.toml's settings, finds nothing in the RPM spec, the source RPM or the rebuilt package" {
    [ -n "${DIST-}" ] || skip "no release given (DIST)"
    command -v rpmlint >/dev/null || skip "rpmlint is not installed"
    [ -s "$BUILT/rpm" ] || skip "no package was rebuilt from the source RPM, as the test before says"
    spec=$BATS_TEST_DIRNAME/../packaging/rpm/codepages.spec
    for file in "$spec" "$DIST"/codepages-*-1.src.rpm "$(cat "$BUILT/rpm")"; do
        rpmlint --config "$BATS_TEST_DIRNAME/../packaging/rpm/rpmlint.toml" "$file" >report 2>&1 || true
        grep -q ' 0 errors, 0 warnings' report || { echo "$file:"; cat report; return 1; }
        echo "# rpmlint $(basename "$file"): $(grep -o '[0-9]* errors, [0-9]* warnings' report)" >&3
    done
}
