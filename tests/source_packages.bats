#!/usr/bin/env bats
# The source packages of a release, as DIST holds them, built as the
# distributions' build services build them.
#
# The Debian source package is built in SERVICE_ROOT, a clean Debian root
# that debootstrap --variant=minbase made and that this file changes: with
# dpkg-dev, fakeroot and the Build-Depends that the .dsc declares alone
# installed (apt-get build-dep, from the root's own archive), as a plain
# user, with no network, by dpkg-buildpackage -us -uc -b, which runs the
# project's tests. The root is an ordinary packager's machine: the
# release's own .deb of codepages is installed, and both its
# /etc/default/locale and the build's environment name ru_RU.UTF-8, which
# is not generated there. strace counts every attempt of the build to reach
# beyond loopback, which must be none. A second build, of the source
# repacked without packaging/, at another path, by another user, in another
# time zone and umask, must give the same .deb. Then lintian, of the root's
# Debian release and of this machine's, on the .dsc and on the .debs, the
# .deb's program, and autopkgtest with its null runner.
#
# CROSS_ROOT, where given, is another clean root of the same kind, where the
# builds that ask for no tests are made: with the Build-Depends of the
# nocheck profile alone, natively, and then for each Debian architecture
# that CROSS_ARCHES names, cross-built with crossbuild-essential-ARCH by
# dpkg-buildpackage -a ARCH -Pcross,nocheck, but the first with the tests
# left on (-Pcross), which builds them and runs none; each architecture's program
# answers under qemu's user mode with that architecture's Debian C library,
# and in WSL. A mirror that serves some architectures alone may lack the C
# library of one, which the package needs: then the build stops short of
# the package, and its program runs with the cross compilers' copy.
#
# The builds are made in setup_file, those of the two roots side by side;
# each test reads what they left. tests/debian-source-builds runs this file
# in roots of each Debian release.
#
# The source RPM is rebuilt here, as a plain user, by rpmbuild --rebuild,
# and rpmlint looks at the RPM spec, the source RPM and the package.

load helpers
load wsl_stand_in

setup_file() {
    export BUILT=$BATS_FILE_TMPDIR/built
    mkdir -p "$BUILT"
    [ -n "${DIST-}" ] || return 0
    dsc=$(echo "$DIST"/codepages_*-1.dsc)
    version=$(basename "$dsc" -1.dsc)
    export DSC=$dsc VERSION=${version#codepages_}
    [ "$(id -u)" = 0 ] || return 0
    local started=$SECONDS
    if [ -n "${SERVICE_ROOT-}" ]; then
        (native_builds "$SERVICE_ROOT") >"$BUILT/native.log" 2>&1 &
    fi
    if [ -n "${CROSS_ROOT-}" ]; then
        (cross_builds "$CROSS_ROOT") >"$BUILT/cross.log" 2>&1 &
    fi
    wait
    echo "$((SECONDS - started))" >"$BUILT/seconds"
}

# source_package FOLDER: copies the .dsc and the files it names (the two
# tarballs, and a signed release's orig tarball's signature) into FOLDER.
source_package() {
    cp "$DSC" "$1/"
    awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $3 }' "$DSC" | while read -r name; do
        cp "$DIST/$name" "$1/"
    done
}

# prepare_root ROOT: a system's root, which every user enters, a mount of
# its own with the machine's /proc and terminals, as a build service's root
# is, and the source package in its /build.
prepare_root() {
    chmod 0755 "$1"
    mount --bind "$1" "$1"
    mount -t proc proc "$1/proc"
    mount --bind /dev/pts "$1/dev/pts"
    mkdir -p "$1/build"
    source_package "$1/build"
}

# in_root ROOT COMMAND...: runs the shell command COMMAND in ROOT as root,
# with apt's questions answered.
in_root() {
    local root=$1
    shift
    chroot "$root" env DEBIAN_FRONTEND=noninteractive sh -c "$*"
}

# step NAME COMMAND...: runs COMMAND, its output in $BUILT/NAME.log and its
# status in $BUILT/NAME.status, and says how long it took.
step() {
    local name=$1 started=$SECONDS status=0
    shift
    "$@" >"$BUILT/$name.log" 2>&1 || status=$?
    echo "$status" >"$BUILT/$name.status"
    echo "$name: status $status, $((SECONDS - started)) s"
    return "$status"
}

native_builds() {
    local root=$1
    prepare_root "$root"
    step build-dep in_root "$root" 'apt-get update &&
        apt-get install -y --no-install-recommends dpkg-dev fakeroot &&
        cd /build && apt-get build-dep -y ./codepages_*.dsc' || return 0
    chroot "$root" dpkg-query -W >"$BUILT/installed"
    # As on the machine of a packager who builds the next version: the last
    # one installed, and a locale named that the machine lacks.
    local installed=$DIST/codepages_${VERSION}_$(chroot "$root" dpkg --print-architecture).deb
    if [ -f "$installed" ]; then
        cp "$installed" "$root/build/release.deb"
        chroot "$root" dpkg -i /build/release.deb >"$BUILT/release-deb.log" 2>&1 && touch "$BUILT/release-deb-installed"
    fi
    printf 'LANG=ru_RU.UTF-8\n' >"$root/etc/default/locale"
    chroot "$root" useradd --create-home builder
    chroot "$root" useradd --create-home another-builder
    # The first build runs the tests, and every attempt to connect or send
    # anywhere is traced: a Unix socket's is the machine's own, and with
    # no network but loopback, any other fails, but counts.
    if command -v strace >/dev/null; then
        tracer=(strace -f --seccomp-bpf -qq -o "$BUILT/first.network" -e trace=socket,connect,sendto,sendmsg,sendmmsg)
    fi
    step first service_build "$root" builder /build/first LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8 || true
    tracer=()
    # The second, which need only give the same .deb, asks for no tests,
    # and is made of the source without packaging/, as a distribution that
    # brings packaging of its own may repack it.
    step second service_build "$root" another-builder /build/at/a/longer/path/second TZ=Pacific/Auckland UMASK=002 \
        DEB_BUILD_OPTIONS=nocheck REPACK=without-packaging || true
    step tools in_root "$root" 'apt-get install -y --no-install-recommends lintian autopkgtest' || true
}

cross_builds() {
    local root=$1 arch
    prepare_root "$root"
    chroot "$root" useradd --create-home builder
    step nocheck-build-dep in_root "$root" 'apt-get update &&
        apt-get install -y --no-install-recommends dpkg-dev fakeroot &&
        cd /build && apt-get build-dep -y -Pnocheck ./codepages_*.dsc' || return 0
    chroot "$root" dpkg-query -W >"$BUILT/nocheck-installed"
    step nocheck service_build "$root" builder /build/nocheck -- -Pnocheck || true
    [ -n "${CROSS_ARCHES-}" ] || return 0
    for arch in $CROSS_ARCHES; do
        chroot "$root" dpkg --add-architecture "$arch"
    done
    step cross-update in_root "$root" 'apt-get update' || return 0
    # The first architecture with the tests left on, as a cross builder
    # that forgets nocheck asks: the build builds them, and runs none of
    # its programs, nor the tests; the others with nocheck.
    local profiles=cross
    for arch in $CROSS_ARCHES; do
        # An architecture that this Debian release has not (riscv64 before
        # Debian 13) has no cross compilers in it.
        if ! chroot "$root" apt-cache show "crossbuild-essential-$arch" >/dev/null 2>&1; then
            touch "$BUILT/cross-$arch.none"
            continue
        fi
        # What sbuild adds to a cross build's Build-Depends: the cross
        # compilers, and the architecture's C library, whose symbols
        # dpkg-shlibdeps reads. A mirror that serves some architectures
        # alone may have no C library of this one: the build then stops
        # short of the package, and its program runs with the cross
        # compilers' copy of the C library.
        step "cross-$arch-build-dep" in_root "$root" "apt-get install -y --no-install-recommends crossbuild-essential-$arch &&
            cd /build && apt-get build-dep -y -a $arch -P$profiles ./codepages_*.dsc" || continue
        if step "cross-$arch-libc" in_root "$root" "apt-get install -y --no-install-recommends libc6-dev:$arch"; then
            step "cross-$arch" service_build "$root" builder "/build/cross-$arch" -- -a "$arch" -P$profiles || true
        else
            step "cross-$arch" service_build "$root" builder "/build/cross-$arch" -- -a "$arch" -P$profiles -T build || true
        fi
        profiles=cross,nocheck
    done
}

# service_build ROOT USER FOLDER [NAME=VALUE...] [-- OPTION...]: unpacks the
# source package into FOLDER of ROOT, as USER, and builds it there with
# dpkg-buildpackage -us -uc -b and the OPTIONs, with no network but
# loopback, in the environment that the NAMEs set besides HOME and PATH: TZ
# (UTC by default), LC_ALL (C.UTF-8 by default), LANG, DEB_BUILD_OPTIONS;
# UMASK, the build's umask (022 by default); and
# REPACK=without-packaging, which takes packaging/ out of the
# source first. The array $tracer, where set, is the command it runs under.
tracer=()
service_build() {
    local root=$1 user=$2 folder=$3
    shift 3
    local settings=(TZ=UTC LC_ALL=C.UTF-8 UMASK=022)
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        settings+=("$1")
        shift
    done
    [ "${1-}" != -- ] || shift
    mkdir -p "$root$folder"
    chroot "$root" chown "$user:" "$folder"
    # shellcheck disable=SC2016 # the words are the inner shell's
    "${tracer[@]}" unshare --net chroot --userspec="$user:$user" "$root" env -i HOME="/home/$user" PATH=/usr/bin:/bin \
        "${settings[@]}" sh -c 'umask "$UMASK" && cd "$1" && shift &&
            dpkg-source -x /build/codepages_*.dsc source && cd source &&
            if [ "${REPACK-}" = without-packaging ]; then rm -r packaging; fi &&
            dpkg-buildpackage -us -uc -b -jauto "$@"' \
        sh "$folder" "$@"
}

setup() {
    cd "$BATS_TEST_TMPDIR"
}

# What a test started in the background ends with it.
teardown() {
    local job
    for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
}

teardown_file() {
    [ "$(id -u)" = 0 ] || return 0
    local root
    for root in "${SERVICE_ROOT-}" "${CROSS_ROOT-}"; do
        [ -n "$root" ] || continue
        umount "$root/dev/pts" "$root/proc" 2>/dev/null || true
        umount "$root" 2>/dev/null || true
    done
}

# Skips a test that needs the builds of SERVICE_ROOT or, with "cross", of
# CROSS_ROOT.
needs_root() {
    local what=SERVICE_ROOT
    [ "${1-}" != cross ] || what=CROSS_ROOT
    [ -n "${DIST-}" ] || skip "no release given (DIST)"
    [ -n "${!what-}" ] || skip "no clean Debian root given ($what)"
    [ "$(id -u)" = 0 ] || skip "chroot needs root"
}

# Fails a test whose build step NAME did not run, or failed, saying so.
succeeded() {
    [ -e "$BUILT/$1.status" ] || { echo "$1 did not run, as an earlier step failed:"; tail -n 30 "$BUILT"/*.log; return 1; }
    [ "$(cat "$BUILT/$1.status")" = 0 ] || { echo "$1 failed:"; tail -n 60 "$BUILT/$1.log"; return 1; }
}

# The .deb of the architecture ARCH (the root's own by default) that the
# build in FOLDER of ROOT made, in $deb.
built_deb() {
    local arch=${3:-*}
    deb=$(echo "$1$2"/codepages_"$VERSION"-1_$arch.deb)
    [ -f "$deb" ] || { echo "no .deb in $2: $(ls "$1$2")"; return 1; }
}

# lintian_finds_nothing COMMAND...: runs lintian --pedantic -I -E on the
# files named after COMMAND, and fails on any tag but those that $allowed
# matches.
lintian_finds_nothing() {
    "$@" >tags 2>err || { cat tags err; return 1; }
    grep -Ev "${allowed:-^$}" tags >unexpected || true
    [ ! -s unexpected ] || { cat unexpected; return 1; }
}

# A lintian of an older Debian release than the one the package is for, as
# this machine's may be: Debian 12's knows Policy up to 4.6.2, and calls a
# later Standards-Version newer than it knows, and that tag alone is allowed.
older_lintian_allows() {
    allowed="^W: codepages source: newer-standards-version $(sed -n 's/^Standards-Version: //p' \
        "$BATS_TEST_DIRNAME/../packaging/debian/control") \(current is "
}

@test "lintian --pedantic of this machine finds nothing in the .dsc" {
    [ -n "${DIST-}" ] || skip "no release given (DIST)"
    command -v lintian >/dev/null || skip "lintian is not installed"
    older_lintian_allows
    lintian_finds_nothing lintian --pedantic -I -E "$DSC"
}

@test "apt-get build-dep installs, in a clean Debian root, what the .dsc declares" {
    needs_root
    succeeded build-dep
    for package in cmake bats libgtest-dev python3 debhelper dpkg-dev fakeroot; do
        grep -q "^$package[:	]" "$BUILT/installed" || { echo "$package is not installed"; return 1; }
    done
}

@test "dpkg-buildpackage builds it as a plain user, where codepages is installed and the locale named is missing, and the project's tests run and pass" {
    needs_root
    succeeded build-dep
    [ -e "$BUILT/release-deb-installed" ] || { echo "the release's own .deb was not installed first:"; cat "$BUILT/release-deb.log"; return 1; }
    succeeded first
    summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "$BUILT/first.log") ||
        { echo "ctest did not run:"; tail -n 60 "$BUILT/first.log"; return 1; }
    [[ "$summary" == "100% tests passed, 0 tests failed out of "* ]] || { echo "$summary"; return 1; }
    skipped=$(grep -c '\*\*\*Skipped' "$BUILT/first.log" || true)
    echo "# $(. "$SERVICE_ROOT/etc/os-release" && echo "$PRETTY_NAME"): $summary, $skipped of them skipped" >&3
    grep -A 100 '^The following tests did not run:' "$BUILT/first.log" | grep -E '^\s+[0-9]+ - ' >&3 || true
    grep -F 'skipped, in tests that ran:' -A 100 "$BUILT/first.log" | grep -E '^(program|wsl|readme_recipes): ' | sed 's/^/#   /' >&3 || true
    built_deb "$SERVICE_ROOT" /build/first
}

@test "the build, its tests among it, tries to reach nothing beyond loopback" {
    needs_root
    command -v strace >/dev/null || skip "strace is not installed"
    succeeded first
    # Every connect() and send to an address of IPv4 or IPv6 but loopback's.
    grep -E '^[0-9]+ +(connect|sendto|sendmsg|sendmmsg)\(.*sa_family=AF_INET6?,' "$BUILT/first.network" |
        grep -Ev 'inet_addr\("127\.|inet_pton\(AF_INET6, "::1"' >attempts || true
    sockets=$(grep -cE '^[0-9]+ +socket\(' "$BUILT/first.network" || true)
    echo "# traced: $sockets sockets made, $(wc -l <attempts) attempts to reach beyond loopback" >&3
    [ "$sockets" -gt 0 ] || { echo "the trace saw no socket made: was the build traced?"; return 1; }
    [ ! -s attempts ] || { head -n 20 attempts; return 1; }
}

@test "lintian --pedantic of this machine finds nothing in the .debs that the build made" {
    needs_root
    command -v lintian >/dev/null || skip "lintian is not installed"
    built_deb "$SERVICE_ROOT" /build/first
    older_lintian_allows
    lintian_finds_nothing lintian --pedantic -I -E "$SERVICE_ROOT"/build/first/*.deb
}

@test "lintian --pedantic of the root's Debian release finds nothing in the .dsc and the .debs" {
    needs_root
    succeeded tools
    built_deb "$SERVICE_ROOT" /build/first
    echo "# $(chroot "$SERVICE_ROOT" lintian --version)" >&3
    older_lintian_allows
    lintian_finds_nothing chroot "$SERVICE_ROOT" lintian --pedantic -I -E "/build/$(basename "$DSC")" "${deb#"$SERVICE_ROOT"}"
}

@test "the built .deb installs, and its program answers the system's locale setting" {
    needs_root
    built_deb "$SERVICE_ROOT" /build/first
    cp "$deb" "$SERVICE_ROOT/build/installed.deb"
    chroot "$SERVICE_ROOT" dpkg -i /build/installed.deb >install 2>&1 || { cat install; return 1; }
    rm -f "$SERVICE_ROOT/etc/locale.conf"
    printf 'LANG=el_GR.UTF-8\n' >"$SERVICE_ROOT/etc/default/locale"
    run_program chroot "$SERVICE_ROOT" /usr/bin/codepages
    assert_report 1253-737
}

@test "autopkgtest, with the null runner, passes in the root, and leaves the system's locale files as they were" {
    needs_root
    succeeded tools
    built_deb "$SERVICE_ROOT" /build/first
    cp "$deb" "$SERVICE_ROOT/build/tested.deb"
    # The system's locale files, which the test must leave as they were.
    printf 'LANG=de_DE.UTF-8\n' >"$SERVICE_ROOT/etc/default/locale"
    printf 'LANG=pl_PL.UTF-8\n' >"$SERVICE_ROOT/etc/locale.conf"
    before=$(cd "$SERVICE_ROOT/etc" && ls -li --time-style=+%s.%N default/locale locale.conf && cat default/locale locale.conf)
    status=0
    chroot "$SERVICE_ROOT" autopkgtest --no-built-binaries /build/tested.deb "/build/$(basename "$DSC")" -- null \
        >autopkgtest 2>&1 || status=$?
    after=$(cd "$SERVICE_ROOT/etc" && ls -li --time-style=+%s.%N default/locale locale.conf && cat default/locale locale.conf)
    rm "$SERVICE_ROOT/etc/locale.conf"
    [ "$after" = "$before" ] || { echo "the test changed the system's locale files:"; echo "$before"; echo "$after"; return 1; }
    grep -E '^(not )?ok: ' autopkgtest | sed 's/^/# /' >&3 || true
    sed -n '/@@@@@@@@@@@@@@@@@@@@ summary/,$p' autopkgtest | sed 's/^/# /' >&3
    [ "$status" = 0 ] || { cat autopkgtest; return 1; }
    grep -Eq '^answers +PASS' autopkgtest
}

@test "a second build, of the source without packaging/, at another path, by another user, in another time zone and umask, gives the same .deb" {
    needs_root
    succeeded second
    built_deb "$SERVICE_ROOT" /build/first
    first=$deb
    built_deb "$SERVICE_ROOT" /build/at/a/longer/path/second
    [ ! -e "$SERVICE_ROOT/build/at/a/longer/path/second/source/packaging" ] || { echo "packaging/ was built with"; return 1; }
    cmp "$first" "$deb" || {
        command -v diffoscope >/dev/null && diffoscope --text - "$first" "$deb"
        return 1
    }
}

@test "apt-get build-dep -Pnocheck installs neither bats, GoogleTest nor Python, and dpkg-buildpackage -Pnocheck builds the same .deb" {
    needs_root cross
    succeeded nocheck-build-dep
    for package in bats libgtest-dev googletest python3 python3-minimal; do
        ! grep -q "^$package[:	]" "$BUILT/nocheck-installed" || { echo "$package is installed"; return 1; }
    done
    grep -q "^cmake[:	]" "$BUILT/nocheck-installed" || { echo "cmake is not installed"; return 1; }
    succeeded nocheck
    ! grep -q '^Test project ' "$BUILT/nocheck.log" || { echo "tests ran:"; grep -A 5 '^Test project ' "$BUILT/nocheck.log"; return 1; }
    built_deb "$CROSS_ROOT" /build/nocheck
    nocheck=$deb
    [ -n "${SERVICE_ROOT-}" ] || return 0
    built_deb "$SERVICE_ROOT" /build/first
    cmp "$nocheck" "$deb"
}

@test "a cross build with the tests left on builds them, runs none of the programs it made, and skips the tests, saying why" {
    needs_root cross
    [ -n "${CROSS_ARCHES-}" ] || skip "no architecture to cross-build for given (CROSS_ARCHES)"
    arch=${CROSS_ARCHES%% *}
    [ ! -e "$BUILT/cross-$arch.none" ] || skip "$arch is not an architecture of the root's Debian release"
    succeeded "cross-$arch-build-dep"
    succeeded "cross-$arch"
    # The unit tests were built, for the architecture built for, and are
    # listed only when they are about to run: the build wrote the script
    # that lists them, and no list.
    built=$(echo "$CROSS_ROOT/build/cross-$arch"/source/obj-*/tests)
    machine=$(readelf -h "$built/locale_tests" | sed -n 's/^ *Machine: *//p')
    [ -n "$machine" ] && [ "$machine" != "$(readelf -h "$(command -v readelf)" | sed -n 's/^ *Machine: *//p')" ] ||
        { echo "locale_tests: $machine"; return 1; }
    [ -e "$built/locale_tests[1]_include.cmake" ] || { ls "$built"; return 1; }
    [ ! -e "$built/locale_tests[1]_tests.cmake" ] || { echo "the tests were listed as they were built"; return 1; }
    ! grep -q '^Test project ' "$BUILT/cross-$arch.log" || { echo "tests ran"; return 1; }
    grep -q "^dh_auto_test: not run: the tests of a cross build for $arch do not run on " "$BUILT/cross-$arch.log" ||
        { tail -n 20 "$BUILT/cross-$arch.log"; return 1; }
    echo "# $arch, built with the tests: $(grep -c 'Built target' "$BUILT/cross-$arch.log") targets, locale_tests for $machine; ctest not run" >&3
    grep -E '^dh_auto_test' "$BUILT/cross-$arch.log" | sed 's/^/#   /' >&3 || true
}

# The signed release's key, as the Debian source package carries it, in
# key.asc, and dearmoured into the keyring key.gpg; skips for a release
# that was not signed.
carried_key() {
    [ -n "${DIST-}" ] || skip "no release given (DIST)"
    [ -f "$DIST/codepages_$VERSION.orig.tar.gz.asc" ] || skip "the release in DIST was not signed (tools/release --sign)"
    tar -xJOf "$DIST/codepages_$VERSION-1.debian.tar.xz" debian/upstream/signing-key.asc >key.asc
    mkdir -m 700 gnupg
    gpg --homedir gnupg --batch --dearmor <key.asc >key.gpg
}

@test "a signed release's Debian source package carries the tarball's signature, and the key that made it and SHA256SUMS.asc, minimal" {
    carried_key
    # The .dsc names the signature beside the orig tarball.
    sum=$(sha256sum <"$DIST/codepages_$VERSION.orig.tar.gz.asc" | cut -d ' ' -f 1)
    grep -qx " $sum [0-9]* codepages_$VERSION.orig.tar.gz.asc" "$DSC" || { cat "$DSC"; return 1; }
    # The key carried verifies the tarball, and the release's own list of
    # sums, which the project's key signed.
    gpgv --homedir gnupg --keyring ./key.gpg "$DIST/codepages_$VERSION.orig.tar.gz.asc" "$DIST/codepages_$VERSION.orig.tar.gz" 2>gpgv ||
        { cat gpgv; return 1; }
    gpgv --homedir gnupg --keyring ./key.gpg "$DIST/SHA256SUMS.asc" "$DIST/SHA256SUMS" 2>>gpgv || { cat gpgv; return 1; }
    # One key, and no signature on it but its own.
    gpg --homedir gnupg --batch --show-keys --with-colons key.asc >listed
    [ "$(grep -c '^pub:' listed)" = 1 ] || { cat listed; return 1; }
    own=$(awk -F: '$1 == "pub" { print $5 }' listed)
    gpg --homedir gnupg --batch --list-packets key.gpg | sed -n 's/^:signature packet: algo [0-9]*, keyid //p' | sort -u >issuers
    [ "$(cat issuers)" = "$own" ] || { echo "signatures by: $(cat issuers), not $own alone"; return 1; }
    sed -n 's/^gpgv: *//p' gpgv | sed 's/^/# /' >&3
}

@test "dpkg-source of the root's Debian release verifies the orig tarball with the key when it builds the source, and refuses one the signature does not cover" {
    needs_root
    carried_key
    succeeded build-dep
    folder=/build/upstream-signature
    mkdir -p "$SERVICE_ROOT$folder"
    source_package "$SERVICE_ROOT$folder"
    in_root "$SERVICE_ROOT" "cd $folder && dpkg-source -x codepages_$VERSION-1.dsc source >/dev/null 2>&1 &&
        dpkg-source --require-valid-signature --build source" >build 2>&1 || { cat build; return 1; }
    grep -q "^dpkg-source: info: verifying ./codepages_$VERSION.orig.tar.gz.asc" build || { cat build; return 1; }
    grep "verifying\|signature" build | sed 's/^/# /' >&3
    # The same source in a tarball of other bytes, as one that a mirror
    # changed would be: the signature no longer covers it.
    (cd "$SERVICE_ROOT$folder" && gzip -dc "codepages_$VERSION.orig.tar.gz" | gzip -1n >changed &&
        mv changed "codepages_$VERSION.orig.tar.gz")
    status=0
    in_root "$SERVICE_ROOT" "cd $folder && dpkg-source --require-valid-signature --build source" >refused 2>&1 || status=$?
    [ "$status" -ne 0 ] || { cat refused; return 1; }
    grep -q "cannot verify upstream tarball signature for ./codepages_$VERSION.orig.tar.gz" refused || { cat refused; return 1; }
    grep "error" refused | sed 's/^/# /' >&3
}

@test "uscan fetches each release's tarball and signature, verifies them with the key the source package carries, and refuses a tarball it did not sign" {
    carried_key
    command -v uscan >/dev/null || skip "uscan (devscripts) is not installed"
    # The release, served as the project's site does, from loopback: in a
    # folder of its own, with the page of the releases that
    # tools/releases-page makes, and the key that signed it.
    mkdir -p served/releases
    cp -r "$DIST" "served/releases/$VERSION"
    cp key.asc served/releases/codepages.asc
    "$BATS_TEST_DIRNAME/../tools/releases-page" served/releases >page 2>&1 || { cat page; return 1; }
    python3 -u -m http.server 0 --bind 127.0.0.1 --directory served >server.log 2>&1 3>&- 4>&- &
    port=$(port_of server.log)
    dpkg-source -x "$DSC" source >/dev/null 2>&1
    sed -i "s|https://[^ ]*/releases/ |http://127.0.0.1:$port/releases/ |" source/debian/watch
    grep -q "^opts=pgpsigurlmangle=s/\\\$/\\.asc/ http://127.0.0.1:$port/releases/ " source/debian/watch || { cat source/debian/watch; return 1; }
    mkdir fetched
    (cd source && uscan --no-conf --verbose --download-current-version --destdir ../fetched) >uscan 2>&1 ||
        { cat uscan; return 1; }
    grep -q 'Good signature' uscan || { cat uscan; return 1; }
    cmp fetched/codepages-$VERSION.tar.gz "$DIST/codepages-$VERSION.tar.gz"
    grep -i 'signature' uscan | sed 's/^/# /' >&3
    # A tarball of other bytes, beside the same signature.
    gzip -dc "$DIST/codepages-$VERSION.tar.gz" | gzip -1n >"served/releases/$VERSION/codepages-$VERSION.tar.gz"
    rm -rf fetched && mkdir fetched
    status=0
    (cd source && uscan --no-conf --verbose --download-current-version --destdir ../fetched) >refused 2>&1 || status=$?
    [ "$status" -ne 0 ] && grep -q 'BAD signature' refused || { echo "status $status"; cat refused; return 1; }
    grep -i 'bad signature\|uscan die' refused | sed 's/^/# /' >&3
}

@test "the signed release's source RPM verifies the tarball first in %prep, and refuses a tarball the signature does not cover" {
    [ -n "${DIST-}" ] || skip "no release given (DIST)"
    command -v rpmbuild >/dev/null || skip "rpmbuild is not installed"
    carried_key
    srpm=$(echo "$DIST"/codepages-*-1.src.rpm)
    rpm -qpl "$srpm" 2>/dev/null | grep -qx codepages-signing-key.gpg || { rpm -qpl "$srpm"; return 1; }
    top=$PWD/top
    HOME=$PWD rpm --define "_topdir $top" -i "$srpm" 2>/dev/null
    # The key the source RPM carries is the one the Debian source package does.
    cmp "$top/SOURCES/codepages-signing-key.gpg" key.gpg
    HOME=$PWD rpmbuild --define "_topdir $top" --nodeps -bp "$top/SPECS/codepages.spec" >prep 2>&1 || { cat prep; return 1; }
    grep -q 'Good signature' prep || { cat prep; return 1; }
    grep -i 'signature' prep | sed 's/^/# /' >&3
    gzip -dc "$top/SOURCES/codepages-$VERSION.tar.gz" | gzip -1n >changed && mv changed "$top/SOURCES/codepages-$VERSION.tar.gz"
    rm -rf "$top/BUILD"
    status=0
    HOME=$PWD rpmbuild --define "_topdir $top" --nodeps -bp "$top/SPECS/codepages.spec" >refused 2>&1 || status=$?
    [ "$status" -ne 0 ] && grep -q 'BAD signature' refused || { echo "status $status"; cat refused; return 1; }
    [ ! -d "$top/BUILD/codepages-$VERSION" ] || { echo "the changed tarball was unpacked"; return 1; }
}

# The qemu user-mode emulator of each Debian architecture.
qemu_of() {
    case $1 in
    arm64) echo qemu-aarch64-static ;;
    armel | armhf) echo qemu-arm-static ;;
    i386) echo qemu-i386-static ;;
    ppc64el) echo qemu-ppc64le-static ;;
    *) echo "qemu-$1-static" ;;
    esac
}

@test "dpkg-buildpackage -a ARCH -Pcross,nocheck builds it for each architecture asked for, and the program answers there" {
    needs_root cross
    [ -n "${CROSS_ARCHES-}" ] || skip "no architecture to cross-build for given (CROSS_ARCHES)"
    succeeded cross-update
    printf 'LANG=ru_RU.UTF-8\n' >"$CROSS_ROOT/etc/default/locale"
    rm -f "$CROSS_ROOT/etc/locale.conf"
    # The root as WSL 2 shows itself, where qemu gives the program WSL's
    # kernel release: plain files where /proc was, which the builds no
    # longer need, and a reg.exe, which the program starts as it starts one
    # in WSL, and which answers otherwise than the locale.
    umount "$CROSS_ROOT/dev/pts" "$CROSS_ROOT/proc"
    wsl=$CROSS_ROOT wsl_inside=
    wsl_stand_in
    listing 1250 852 | fake_reg_exe
    failed=
    for arch in $CROSS_ARCHES; do
        if [ -e "$BUILT/cross-$arch.none" ]; then
            echo "# $arch: not an architecture of $(. "$CROSS_ROOT/etc/os-release" && echo "$PRETTY_NAME"), which has no crossbuild-essential-$arch" >&3
            continue
        fi
        if ! succeeded "cross-$arch-build-dep" >why || ! succeeded "cross-$arch" >why; then
            echo "# $arch: the cross build failed" >&3
            cat why
            failed="$failed $arch"
            continue
        fi
        # The program as the .deb holds it, with the architecture's C
        # library of the root, libc6:ARCH; where the mirror had none, as
        # the build left it, with the cross compilers' copy.
        rm -rf "$CROSS_ROOT/unpacked"
        qemu=$(qemu_of "$arch") libc=/
        if built_deb "$CROSS_ROOT" "/build/cross-$arch" "$arch" >/dev/null; then
            dpkg-deb -x "$deb" "$CROSS_ROOT/unpacked"
            built=".deb built"
        elif ! succeeded "cross-$arch-libc" >/dev/null; then
            mkdir -p "$CROSS_ROOT/unpacked/usr/bin"
            cp "$CROSS_ROOT/build/cross-$arch/source"/obj-*/codepages "$CROSS_ROOT/unpacked/usr/bin/" || { failed="$failed $arch"; continue; }
            libc=/usr/$(chroot "$CROSS_ROOT" dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
            built="program built, no .deb: the mirror serves no libc6:$arch, whose symbols dpkg-shlibdeps reads"
        else
            echo "# $arch: no .deb was made" >&3
            failed="$failed $arch"
            continue
        fi
        machine=$(readelf -h "$CROSS_ROOT/unpacked/usr/bin/codepages" |
            sed -n 's/^ *Machine: *//p; s/^ *Data: *[^,]*, *//p' | paste -sd , | sed 's/,/, /')
        command -v "$qemu" >/dev/null || { echo "# $arch: $built ($machine); $qemu is not installed" >&3; continue; }
        cp "$(command -v "$qemu")" "$CROSS_ROOT/$qemu"
        run_program chroot "$CROSS_ROOT" "/$qemu" -L "$libc" /unpacked/usr/bin/codepages
        assert_report 1251-866 >why || { echo "# $arch: $built ($machine); $(cat why)" >&3; failed="$failed $arch"; continue; }
        answer="$(cat out), status $status"
        run_program chroot "$CROSS_ROOT" "/$qemu" -L "$libc" -r 5.15.167.4-microsoft-standard-WSL2 /unpacked/usr/bin/codepages
        assert_report 1250-852 >why || { echo "# $arch: $built ($machine); answers $answer; in WSL $(cat why)" >&3; failed="$failed $arch"; continue; }
        echo "# $arch: $built ($machine); answers $answer; in WSL, reg.exe's $(cat out), status $status" >&3
    done
    [ -z "$failed" ] || { echo "failed:$failed"; return 1; }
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

@test "the RPM spec asks for the tests' packages only where the tests are built" {
    [ -n "${DIST-}" ] || skip "no release given (DIST)"
    command -v rpm >/dev/null || skip "rpm is not installed"
    spec=$BATS_TEST_DIRNAME/../packaging/rpm/codepages.spec
    rpmspec -q --buildrequires "$spec" >with 2>err || { cat err; return 1; }
    rpmspec -q --buildrequires --without check "$spec" >without 2>err || { cat err; return 1; }
    for package in gtest-devel bats python3; do
        grep -q "^$package\b" with || { echo "with the tests, $package is not required"; cat with; return 1; }
        ! grep -q "^$package\b" without || { echo "without the tests, $package is required"; cat without; return 1; }
    done
    grep -q '^cmake' without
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
