#!/usr/bin/env bats
# The package repository that tools/repository makes of the release in
# DIST, tried with the real clients against a web server on loopback
# (python3 -m http.server): apt in each clean Debian root that APT_ROOTS
# names (folders that debootstrap --variant=minbase made, which this file
# changes), and dnf on this machine, into an install root of the test's own.
#
# The repository is signed with a throwaway Ed25519 key, which also signs
# the releases; a newer release, version 1.0.1, is made of the first's
# packages under the newer version. Copies of the repository that were
# changed after signing, and one signed with another key, must be refused,
# with nothing installed from them; so must releases that the publisher
# did not make, and a run may die anywhere and leave the repository whole.

load helpers

setup_file() {
    export WORK=$BATS_FILE_TMPDIR
    export GNUPGHOME=$WORK/gnupg REPO=$WORK/served/repo NEWER=$WORK/newer
    [ -n "${DIST-}" ] || return 0
    mkdir -m 700 "$GNUPGHOME"
    mkdir -p "$WORK/served"
    for name in Repository Other; do
        gpg --batch --pinentry-mode loopback --passphrase '' \
            --quick-generate-key "$name Tester <${name,,}@example.invalid>" ed25519 sign 2y 2>/dev/null
    done
    export KEY OTHER
    KEY=$(fingerprint repository@example.invalid)
    OTHER=$(fingerprint other@example.invalid)
    # The server, on a port that the system chose, as it says on its first
    # line; the repositories name their address.
    python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$WORK/served" >"$WORK/server.log" 2>&1 3>&- 4>&- &
    echo "$!" >"$WORK/server.pid"
    for _ in $(seq 3000); do
        grep -q '^Serving HTTP on 127.0.0.1 port [0-9]*' "$WORK/server.log" && break
        sleep 0.01
    done
    export PORT URL
    PORT=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\) .*/\1/p' "$WORK/server.log")
    URL=http://127.0.0.1:$PORT/repo
    # The release as the publisher signs it, with the repository's key.
    export RELEASE=$WORK/release
    cp -r "$DIST" "$RELEASE" && sign_release "$RELEASE" "$KEY"
    repository "$REPO" "$RELEASE" >"$WORK/first.log" 2>&1 || return 0
    newer_release "$RELEASE" "$NEWER" 1.0.1 >"$WORK/newer.log" 2>&1 || return 0
    # The copies that a server on the way could serve instead.
    repository "$WORK/served/other-key" "$RELEASE" --sign "$OTHER" --release-key "$KEY" >"$WORK/other.log" 2>&1
    cp -a "$REPO" "$WORK/served/packages-changed"
    for index in "$WORK"/served/packages-changed/deb/dists/stable/main/binary-amd64/Packages* \
        "$WORK"/served/packages-changed/deb/dists/stable/main/binary-amd64/by-hash/SHA256/*; do
        if xz -t "$index" 2>/dev/null; then
            xz -dc "$index" | sed 's/^Depends: .*/Depends: libc6 (>= 2.17), evil/' | xz >"$index.new"
        else
            sed 's/^Depends: .*/Depends: libc6 (>= 2.17), evil/' "$index" >"$index.new"
        fi
        mv "$index.new" "$index"
    done
    cp -a "$REPO" "$WORK/served/inrelease-changed"
    sed -i 's/^\(Origin: \).*/\1someone else/' "$WORK/served/inrelease-changed/deb/dists/stable/InRelease"
    cp -a "$REPO" "$WORK/served/repomd-changed"
    sed -i 's|<revision>|<revision>1|' "$WORK/served/repomd-changed/rpm/repodata/repomd.xml"
}

teardown_file() {
    [ ! -s "${WORK-}/server.pid" ] || kill "$(cat "$WORK/server.pid")" 2>/dev/null || true
    gpgconf --kill gpg-agent 2>/dev/null || true
}

setup() {
    [ -n "${DIST-}" ] || skip "no release given (DIST)"
    [ -s "$REPO/deb/dists/stable/InRelease" ] || { cat "$WORK/first.log"; return 1; }
    cd "$BATS_TEST_TMPDIR"
}

# What a test started in the background ends with it, and the agent of a
# keyring of its own.
teardown() {
    local job
    for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
    [ -z "${renewed-}" ] || GNUPGHOME=$renewed gpgconf --kill gpg-agent 2>/dev/null || true
}

fingerprint() {
    gpg --batch --with-colons --list-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'
}

# repository REPO RELEASE [OPTION...]: tools/repository, adding RELEASE to
# REPO, signed with KEY unless the options say otherwise, at URL.
repository() {
    local repo=$1 release=$2
    shift 2
    local sign=(--sign "$KEY")
    [[ " $* " != *" --sign "* ]] || sign=()
    "$BATS_TEST_DIRNAME/../tools/repository" "$repo" "$release" "${sign[@]}" --url "$URL" "$@"
}

# sign_release FOLDER KEY: SHA256SUMS of the release in FOLDER listed anew
# and signed with KEY, as tools/release --sign signs it: every file but
# SHA256SUMS and the signatures beside what they sign, the orig tarball's
# among the files.
sign_release() {
    (cd "$1" && find . -type f ! -name 'SHA256SUMS*' ! -name 'codepages-*.tar.gz.asc' ! -name '*.dsc.asc' -printf '%P\n' |
        LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS)
    gpg --batch --yes --local-user "$2" --armor --detach-sign --output "$1/SHA256SUMS.asc" "$1/SHA256SUMS"
}

# newer_release FROM TO VERSION: the release in FROM again in TO, as
# VERSION: its .debs with that version, an x86_64 RPM of it holding the
# same program, its record and SHA256SUMS, signed with KEY.
newer_release() {
    local from=$1 to=$2 version=$3 work=$WORK/newer-work-$3 deb arch
    mkdir -p "$to" "$work"
    for deb in "$from"/codepages_*_*.deb; do
        arch=${deb##*_} arch=${arch%.deb}
        rm -rf "$work/deb"
        dpkg-deb -R "$deb" "$work/deb"
        sed -i "s/^Version: .*/Version: $version/" "$work/deb/DEBIAN/control"
        dpkg-deb --root-owner-group -b "$work/deb" "$to/codepages_${version}_$arch.deb"
    done
    dpkg-deb -x "$from"/codepages_*_amd64.deb "$work/installed"
    cat >"$work/codepages.spec" <<SPEC
Name: codepages
Version: $version
Release: 1
Summary: Print the ANSI and OEM code pages the system is set to
License: MIT
%global debug_package %{nil}
%description
The program of an earlier release, under a newer version.
%install
install -D -m 0755 $work/installed/usr/bin/codepages %{buildroot}/usr/bin/codepages
%files
/usr/bin/codepages
SPEC
    HOME=$work rpmbuild -bb --target x86_64-linux --nodeps --define "_topdir $work/rpm" \
        --define "__strip /bin/true" "$work/codepages.spec"
    cp "$work"/rpm/RPMS/x86_64/codepages-"$version"-1.x86_64.rpm "$to/"
    printf 'Format: 1.0\nSource: codepages\nVersion: %s\nSource-Date-Epoch: %s\n' "$version" \
        "$(($(sed -n 's/^Source-Date-Epoch: //p' "$from"/codepages-*.buildinfo) + 1))" >"$to/codepages-$version.buildinfo"
    sign_release "$to" "$KEY"
}

# in_root ROOT COMMAND...: runs the shell command COMMAND in ROOT as root.
in_root() {
    local root=$1
    shift
    chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 sh -c "$*"
}

# readme_file PATH NAME: the file that README.md writes to PATH, with the
# served repository NAME as its URL.
readme_file() {
    awk -v start="cat >$1 <<'END'" '$0 == start { on = 1; next } on && /^END$/ { exit } on' \
        "$BATS_TEST_DIRNAME/../README.md" | sed "s|URL/|http://127.0.0.1:$PORT/$2/|"
}

# use_repository ROOT [NAME]: ROOT's apt reads the served repository NAME
# (repo by default) alone, set up as README.md says: the repository's key
# fetched once to where codepages-archive-keyring keeps it, and the
# sources file that README.md gives; no codepages is installed.
use_repository() {
    local root=$1 name=${2:-repo} sources=/etc/apt/sources.list.d/codepages.sources
    local keyring=/usr/share/keyrings/codepages-archive-keyring.pgp
    rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*
    in_root "$root" 'dpkg --purge codepages codepages-archive-keyring >/dev/null 2>&1 || true'
    cp "$WORK/served/$name/codepages.pgp" "$root$keyring"
    chmod 644 "$root$keyring"
    readme_file "$sources" "$name" >"$root$sources"
    grep -q "^URIs: http://127.0.0.1:$PORT/$name/deb$" "$root$sources" && grep -qx "Signed-By: $keyring" "$root$sources" ||
        { echo "README.md: no $sources naming $keyring"; return 1; }
    grep -q "^curl -fsSL -o $keyring URL/codepages.pgp$" "$BATS_TEST_DIRNAME/../README.md" ||
        { echo "README.md does not fetch the key to $keyring"; return 1; }
    rm -rf "$root"/var/lib/apt/lists/*
}

# Each root of APT_ROOTS in turn, as $root, named by its release in $debian.
each_root() {
    [ -n "${APT_ROOTS-}" ] || skip "no Debian root given (APT_ROOTS)"
    [ "$(id -u)" = 0 ] || skip "chroot needs root"
    local failed=
    for root in $APT_ROOTS; do
        debian=$(. "$root/etc/os-release" && echo "Debian $VERSION_ID")
        "$1" || failed="$failed $debian"
    done
    [ -z "$failed" ] || { echo "failed in:$failed"; return 1; }
}

# The lines of apt's output that warn, fail, note or audit, in the words
# of apt 2 (W:) and of apt 3 (Warning:).
complaints() {
    grep -E '^(W|E|N|Warning|Error|Notice|Audit): ' "$1" || true
}

# A listing of every file below the folder $1, with its size, time and
# mode, to tell that it did not change.
snapshot() {
    (cd "$1" && find . -printf '%p %y %s %T@ %m\n' | sort)
}

# Fails unless the folder that holds REPO-like folder $1 holds nothing
# but what $2 lists (folder names), and no work folder of a run.
nothing_beside() {
    local left
    left=$(ls -A "$(dirname "$1")" | grep -vxF -f <(printf '%s\n' $2) || true)
    [ -z "$left" ] || { echo "left beside $(basename "$1"): $left"; return 1; }
}

@test "tools/repository refuses a key that Debian 13's apt would refuse, or will within a year, or that expires within a year, and writes nothing" {
    # gpg's options | the key: algorithm, use, expiry | what is said of it
    while IFS='|' read -r options key said; do
        local uid="weak-$RANDOM@example.invalid"
        # shellcheck disable=SC2086 # the words of options and key
        gpg --batch --pinentry-mode loopback --passphrase '' $options --quick-generate-key "Weak <$uid>" $key 2>/dev/null
        status=0
        repository weak "$RELEASE" --sign "$(fingerprint "$uid")" --release-key "$KEY" >out 2>&1 || status=$?
        [ "$status" -ne 0 ] || { echo "$key: accepted"; return 1; }
        grep -qF "$said" out || { echo "$key:"; cat out; return 1; }
        [ "$(grep -c . out)" = 1 ] || { echo "$key: said more than one line:"; cat out; return 1; }
        [ ! -e weak ] || { echo "$key: wrote $(ls -R weak)"; return 1; }
    done <<'CASES'
|rsa2048 sign 2y|the primary key is RSA of 2048 bits, fewer than 3072
|dsa2048 sign 2y|the primary key is DSA, neither Ed25519 nor RSA
|ed25519 sign never|the key never expires
--cert-digest-algo SHA1|ed25519 sign 2y|a signature of class 0x13 is over SHA-1
|ed25519 sign 1d|within 365 days; extend it first: gpg --quick-set-expire
|ed25519 sign 30d|within 365 days; extend it first: gpg --quick-set-expire
CASES
}

@test "a --sign that names two keys is refused, naming both, and nothing is written" {
    status=0
    # Repository Tester and Other Tester.
    repository two "$RELEASE" --sign Tester >out 2>&1 || status=$?
    [ "$status" -ne 0 ] || { cat out; return 1; }
    grep -q "Tester names 2 keys, .*$KEY" out && grep -q "$OTHER" out || { cat out; return 1; }
    [ ! -e two ]
}

@test "the repository holds the release's packages, signed, the keyring packages, and the key, binary and armoured" {
    for name in "$DIST"/codepages_*.deb "$DIST"/codepages_*.dsc "$DIST"/codepages_*.orig.tar.gz* "$DIST"/codepages_*.debian.tar.xz; do
        cmp "$name" "$REPO/deb/pool/main/c/codepages/$(basename "$name")"
    done
    for rpm in "$DIST"/codepages-*.rpm; do
        # The same package, but for the signature that it has now: the same
        # header and payload, as their digests say, which hold for both.
        digests="%{SHA256HEADER} %{PAYLOADDIGEST}"
        [ "$(rpm -qp --qf "$digests" "$rpm")" = "$(rpm -qp --qf "$digests" "$REPO/rpm/$(basename "$rpm")")" ]
        rpmkeys --checksig --nosignature "$rpm" "$REPO/rpm/$(basename "$rpm")" >checked
        [ "$(grep -c ': digests OK$' checked)" = 2 ] || { cat checked; return 1; }
        rpm -qpi "$REPO/rpm/$(basename "$rpm")" 2>/dev/null | grep '^Signature' >signature
        grep -qi "Key ID ${KEY: -16}\$" signature || { cat signature; return 1; }
    done
    gpg --batch --show-keys --with-colons "$REPO/codepages.pgp" | grep -q "^fpr:::::::::$KEY:"
    gpg --batch --show-keys --with-colons "$REPO/codepages.asc" | grep -q "^fpr:::::::::$KEY:"
    gpgv --keyring "$REPO/codepages.pgp" "$REPO/deb/dists/stable/InRelease" 2>err || { cat err; return 1; }
    gpgv --keyring "$REPO/codepages.pgp" "$REPO/deb/dists/stable/Release.gpg" "$REPO/deb/dists/stable/Release"
    gpgv --keyring "$REPO/codepages.pgp" "$REPO/rpm/repodata/repomd.xml.asc" "$REPO/rpm/repodata/repomd.xml"
    # The keys as packages: the .deb's keyring for apt's Signed-By, the RPM's
    # armoured key and the .repo that README.md gives, which names it.
    deb=$REPO/deb/pool/main/c/codepages/codepages-archive-keyring_1_all.deb
    [ "$(dpkg-deb --field "$deb" Architecture)" = all ]
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/keyrings/codepages-archive-keyring.pgp | cmp - "$REPO/codepages.pgp"
    rpm=$REPO/rpm/codepages-release-1-1.noarch.rpm
    rpm2cpio "$rpm" | cpio --quiet -i --to-stdout ./etc/pki/rpm-gpg/RPM-GPG-KEY-codepages | cmp - "$REPO/codepages.asc"
    rpm2cpio "$rpm" | cpio --quiet -i --to-stdout ./etc/yum.repos.d/codepages.repo >repo
    readme_file /etc/yum.repos.d/codepages.repo repo | diff - repo
    rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm" 2>/dev/null | grep -qx 'cn /etc/yum.repos.d/codepages.repo'
    if command -v lintian >/dev/null; then
        lintian --pedantic -I -E "$deb" >tags 2>err || true
        echo "# lintian $(basename "$deb"): $(grep -c . tags) tags" >&3
        [ ! -s tags ] || { cat tags; return 1; }
    fi
}

@test "the same release, added by another user, in another time zone and umask, gives the same repository, signatures and all" {
    status=0
    (umask 002 && TZ=Pacific/Auckland repository again "$RELEASE") >out 2>&1 || status=$?
    [ "$status" = 0 ] || { cat out; return 1; }
    diff -r "$REPO" again
    (cd "$REPO" && find . -printf '%M %p\n' | sort) >modes
    (cd again && find . -printf '%M %p\n' | sort) | diff modes -
}

@test "adding a release that the repository holds changes nothing; one whose files do not match SHA256SUMS is refused" {
    cp -a "$REPO" repo
    snapshot repo >before
    repository repo "$RELEASE" >out 2>&1 || { cat out; return 1; }
    grep -q 'holds codepages 1.0.0 already; nothing changed' out
    snapshot repo | diff before -

    cp -r "$NEWER" changed
    echo tampered >>changed/codepages_1.0.1_amd64.deb
    status=0
    repository repo changed >out 2>&1 || status=$?
    [ "$status" -ne 0 ] || { cat out; return 1; }
    grep -q 'codepages_1.0.1_amd64.deb does not match SHA256SUMS; nothing was written' out || { cat out; return 1; }
    snapshot repo | diff before -
    nothing_beside repo "repo before out changed"
}

# broken_release NAME: a copy of the newer release in ./NAME, broken as NAME
# says, and signed again (but where the signature is what is broken).
broken_release() {
    cp -r "$NEWER" "$1"
    case $1 in
    unsigned) rm "$1/SHA256SUMS.asc" ;;
    other-signer) sign_release "$1" "$OTHER" ;;
    changed-after-signing) sed -i 's/^[0-9a-f]\{8\}/00000000/' "$1/SHA256SUMS" ;;
    linked-file)
        mv "$1/codepages_1.0.1_arm64.deb" "$BATS_TEST_TMPDIR/outside.deb"
        ln -s "$BATS_TEST_TMPDIR/outside.deb" "$1/codepages_1.0.1_arm64.deb"
        ;;
    another-package)
        rm -rf deb && dpkg-deb -R "$1/codepages_1.0.1_amd64.deb" deb
        sed -i 's/^Package: .*/Package: libc6/; s/^Version: .*/Version: 99/' deb/DEBIAN/control
        dpkg-deb --root-owner-group -b deb "$1/codepages_1.0.1_amd64.deb" >/dev/null
        sign_release "$1" "$KEY"
        ;;
    another-architecture)
        cp "$1/codepages_1.0.1_arm64.deb" "$1/codepages_1.0.1_amd64.deb"
        sign_release "$1" "$KEY"
        ;;
    another-rpm)
        cp "$DIST"/codepages-1.0.0-1.x86_64.rpm "$1/codepages-1.0.1-1.x86_64.rpm"
        sign_release "$1" "$KEY"
        ;;
    dsc-names-others)
        cp "$DIST"/codepages_1.0.0-1.dsc "$1/codepages_1.0.1-1.dsc"
        cp "$DIST"/codepages_1.0.0-1.debian.tar.xz "$1/codepages_1.0.1-1.debian.tar.xz"
        sed -i 's/^Version: .*/Version: 1.0.1-1/' "$1/codepages_1.0.1-1.dsc"
        sign_release "$1" "$KEY"
        ;;
    dated-tomorrow)
        sed -i "s/^Source-Date-Epoch: .*/Source-Date-Epoch: $(($(date +%s) + 86400))/" "$1/codepages-1.0.1.buildinfo"
        sign_release "$1" "$KEY"
        ;;
    esac
}

@test "a release that the publisher did not sign, or whose packages are not what their names say, is refused, and nothing is written" {
    cp -a "$REPO" repo
    snapshot repo >before
    # the release, broken | what is said
    while IFS='|' read -r broken said; do
        broken_release "$broken"
        status=0
        repository repo "$broken" >out 2>&1 || status=$?
        [ "$status" -ne 0 ] || { echo "$broken: accepted"; cat out; return 1; }
        grep -qF "$said" out || { echo "$broken:"; cat out; return 1; }
        [ "$(grep -c '^repository: ' out)" = 1 ] || { echo "$broken: said more than one line:"; cat out; return 1; }
        snapshot repo | diff before - || { echo "$broken: the repository changed"; return 1; }
        nothing_beside repo "repo before out outside.deb deb $broken $(ls -d */ | tr -d /)"
        echo "# $broken: $(sed 's/^repository: //' out)" >&3
    done <<'CASES'
unsigned|is not signed: it holds no SHA256SUMS.asc
other-signer|SHA256SUMS.asc is not a good signature of SHA256SUMS by the publisher's key
changed-after-signing|SHA256SUMS.asc is not a good signature of SHA256SUMS by the publisher's key
linked-file|codepages_1.0.1_arm64.deb in the release is a link, which is refused
another-package|codepages_1.0.1_amd64.deb holds libc6 99 for amd64, not codepages 1.0.1 for amd64
another-architecture|codepages_1.0.1_amd64.deb holds codepages 1.0.1 for arm64, not codepages 1.0.1 for amd64
another-rpm|codepages-1.0.1-1.x86_64.rpm holds codepages 1.0.0 1 x86_64, not codepages 1.0.1-1 for x86_64
dsc-names-others|codepages_1.0.1-1.dsc names codepages_1.0.0-1.debian.tar.xz, codepages_1.0.0.orig.tar.gz
dated-tomorrow|after the present time
CASES
    # The link's file, outside the release, is as it was.
    [ -f outside.deb ] && [ ! -L outside.deb ]
}

@test "a release signed by another key than the repository's is taken where --release-key names that key" {
    broken_release other-signer
    repository repo other-signer --release-key "$OTHER" >out 2>&1 || { cat out; return 1; }
    grep -q 'codepages 1.0.1 added' out
}

@test "a version that the repository holds is not taken again with other contents" {
    cp -a "$REPO" repo
    snapshot repo >before
    cp -r "$RELEASE" same-version
    rm -rf deb && dpkg-deb -R same-version/codepages_1.0.0_amd64.deb deb
    sed -i 's/^\(Description: .*\)/\1, changed/' deb/DEBIAN/control
    dpkg-deb --root-owner-group -b deb same-version/codepages_1.0.0_amd64.deb >/dev/null
    sign_release same-version "$KEY"
    status=0
    repository repo same-version >out 2>&1 || status=$?
    [ "$status" -ne 0 ] && grep -q 'holds another codepages_1.0.0_amd64.deb: a version is published once' out || { cat out; return 1; }
    snapshot repo | diff before -
}

@test "a link inside the repository is never written through, and the run is refused" {
    mkdir outside
    echo 'not the repository' >outside/file
    # A link where a package of the next release would go, and a folder of
    # the repository that is a link.
    for planted in pool-file deb-folder; do
        rm -rf repo && cp -a "$REPO" repo
        case $planted in
        pool-file) ln -s "$PWD/outside/file" repo/deb/pool/main/c/codepages/codepages_1.0.1_amd64.deb ;;
        deb-folder) cp -a repo/deb outside/deb && rm -rf repo/deb && ln -s "$PWD/outside/deb" repo/deb ;;
        esac
        snapshot outside >outside-before
        status=0
        repository repo "$NEWER" >out 2>&1 || status=$?
        [ "$status" -ne 0 ] || { echo "$planted: accepted"; return 1; }
        grep -q 'is a link or a special file, which the repository never holds' out || { cat out; return 1; }
        snapshot outside | diff outside-before - || { echo "$planted: written through"; return 1; }
        [ "$(cat outside/file)" = 'not the repository' ]
    done
}

@test "a step that fails after the release is copied in says so in one line and leaves the repository as it was" {
    cp -a "$REPO" repo
    snapshot repo >before
    mkdir bin
    printf '#!/bin/sh\necho "createrepo_c: failing" >&2\nexit 1\n' >bin/createrepo_c
    chmod +x bin/createrepo_c
    status=0
    PATH=$PWD/bin:$PATH repository repo "$NEWER" >out 2>&1 || status=$?
    [ "$status" -ne 0 ] || { cat out; return 1; }
    grep -q "^repository: Command '\['createrepo_c'.* returned non-zero exit status 1" out || { cat out; return 1; }
    snapshot repo | diff before -
    nothing_beside repo "repo before out bin"
}

@test "two runs at once: the second waits for the first, and both releases are in the repository" {
    cp -a "$REPO" repo
    # A run that starts while another holds the lock, until it is seen to
    # wait.
    flock . -c 'touch locked; until [ -e unlock ]; do sleep 0.1; done' &
    for _ in $(seq 300); do [ -e locked ] && break; sleep 0.1; done
    repository repo "$NEWER" >waited 2>&1 &
    waiting=$!
    for _ in $(seq 300); do grep -q 'waiting for it to end' waited && break; sleep 0.1; done
    touch unlock
    wait "$waiting" || { cat waited; return 1; }
    grep -q 'another run is adding a release to a repository in .*; waiting for it to end' waited || { cat waited; return 1; }
    grep -q 'codepages 1.0.1 added' waited
    # Two at once, of two releases, into a repository of the first alone.
    newer_release "$RELEASE" newest 1.0.2 >/dev/null 2>&1
    rm -rf repo && cp -a "$REPO" repo
    repository repo "$NEWER" >first 2>&1 &
    one=$!
    repository repo newest >second 2>&1 &
    two=$!
    status1=0 status2=0
    wait "$one" || status1=$?
    wait "$two" || status2=$?
    [ "$status1" = 0 ] && [ "$status2" = 0 ] || { cat first second; return 1; }
    grep -q 'added' first && grep -q 'added' second
    for version in 1.0.0 1.0.1 1.0.2; do
        grep -q "^Version: $version\$" repo/deb/dists/stable/main/binary-amd64/Packages || { echo "$version lost"; return 1; }
        [ -f "repo/rpm/codepages-$version-1.x86_64.rpm" ] || { echo "$version's RPM lost"; return 1; }
    done
    nothing_beside repo "repo first second newest waited locked unlock"
}

@test "a newer release keeps every by-hash index of the earlier Releases, and an older one added later moves no Date back" {
    cp -a "$REPO" repo
    (cd repo && find . -path '*/by-hash/*' | sort) >earlier
    repository repo "$NEWER" >out 2>&1 || { cat out; return 1; }
    (cd repo && find . -path '*/by-hash/*' | sort) >now
    [ -z "$(comm -23 earlier now)" ] || { echo "gone:"; comm -23 earlier now; return 1; }
    [ "$(comm -13 earlier now | wc -l)" -gt 0 ]
    # The newer release first, then the older.
    repository later "$NEWER" >out 2>&1 || { cat out; return 1; }
    newer=$(sed -n 's/^Date: //p' later/deb/dists/stable/Release)
    repository later "$RELEASE" >out 2>&1 || { cat out; return 1; }
    [ "$(sed -n 's/^Date: //p' later/deb/dists/stable/Release)" = "$newer" ]
    grep -q '^Version: 1.0.0$' later/deb/dists/stable/main/binary-amd64/Packages
}

# kill_points_of COMMAND...: the ways of ending a run of COMMAND, one a
# line, as strace's inject options: at each rename of its own, killed just
# before it, killed just after it (before the next call it makes of those
# traced), and failing with EIO; and killed at the first and the last call
# of each other kind traced, which make its folder, write its files to
# disk and remove what it leaves. Only the tool's own process is traced
# (no -f), whose calls strace counts.
kill_points_of() {
    strace -qq -o calls -e trace=rename,renameat,renameat2,fsync,fdatasync,unlink,unlinkat,rmdir,mkdir,mkdirat "$@" >/dev/null 2>&1
    awk '
    /^(---|\+\+\+) / { next }
    { name = $1; sub(/\(.*/, "", name); count[name]++ }
    after { print "inject=" name ":signal=KILL:when=" count[name]; after = 0 }
    name ~ /^rename/ {
        print "inject=" name ":signal=KILL:when=" count[name]
        print "inject=" name ":error=EIO:when=" count[name]
        after = 1
    }
    END {
        for (name in count) {
            if (name ~ /^rename/) continue
            print "inject=" name ":signal=KILL:when=1"
            if (count[name] > 1) print "inject=" name ":signal=KILL:when=" count[name]
        }
    }' calls | sort -u
}

@test "a run that dies or fails at any rename of its own leaves the repository whole, and a rerun completes the addition, leaving nothing beside it" {
    command -v strace >/dev/null || skip "strace is not installed"
    # The repository before, and after, the addition.
    cp -a "$REPO" before
    cp -a "$REPO" after
    repository after "$NEWER" >out 2>&1 || { cat out; return 1; }
    # The points of a run adding to the repository, and of one making it.
    mkdir runs && cd runs
    cp -a ../before repo
    kill_points_of "$BATS_TEST_DIRNAME/../tools/repository" repo "$NEWER" --sign "$KEY" --url "$URL" >points
    rm -rf repo
    kill_points_of "$BATS_TEST_DIRNAME/../tools/repository" new "$RELEASE" --sign "$KEY" --url "$URL" | sed 's/^/new /' >>points
    rm -rf new
    [ "$(grep -c 'signal=KILL' points)" -ge 4 ] || { cat points; return 1; }
    count=0
    while read -r point; do
        if [ "${point%% *}" = new ]; then
            point=${point#new } repo=new release=$RELEASE ; rm -rf new
            old=absent expected=$REPO
        else
            repo=repo release=$NEWER; rm -rf repo && cp -a ../before repo
            old=../before expected=../after
        fi
        status=0
        strace -qq -o /dev/null -e "$point" "$BATS_TEST_DIRNAME/../tools/repository" "$repo" "$release" \
            --sign "$KEY" --url "$URL" >died 2>&1 || status=$?
        [ "$status" -ne 0 ] || { echo "$point: the run did not fail"; cat died; return 1; }
        # The repository as it was, or with the release: never missing, never half.
        if [ "$old" = absent ] && [ ! -e "$repo" ]; then
            state=absent
        elif [ "$old" != absent ] && diff -r "$old" "$repo" >/dev/null; then
            state=old
        elif diff -r "$expected" "$repo" >/dev/null; then
            state=new
        else
            echo "$point: neither the old repository nor the new:"; diff -r "$expected" "$repo" | head; return 1
        fi
        repository "$repo" "$release" >rerun 2>&1 || { echo "$point: the rerun failed:"; cat rerun; return 1; }
        diff -r "$expected" "$repo" >/dev/null || { echo "$point: the rerun did not complete the addition"; return 1; }
        nothing_beside "$repo" "repo new died rerun points calls" || { echo "after $point"; return 1; }
        count=$((count + 1))
        echo "# $point: left the $state repository; the rerun completed it" >&3
    done <points
    echo "# $count points" >&3
}

apt_updates_without_a_warning() {
    use_repository "$root"
    in_root "$root" 'apt-get update' >update 2>&1 || { echo "$debian:"; cat update; return 1; }
    complaints update >said
    [ ! -s said ] || { echo "$debian:"; cat said; return 1; }
    # Debian 13's apt says, with --audit, what it will refuse within a year.
    if [ "${debian#Debian }" -ge 13 ]; then
        in_root "$root" 'apt update --audit' >audit 2>&1 || { echo "$debian:"; cat audit; return 1; }
        complaints audit >said
        [ ! -s said ] || { echo "$debian, --audit:"; cat said; return 1; }
        echo "# $debian: apt update --audit: $(grep -c . audit) lines, none a warning or an audit" >&3
    else
        echo "# $debian: apt-get update: no warning" >&3
    fi
}

@test "apt update reads the repository without a warning, and Debian 13's --audit finds nothing" {
    each_root apt_updates_without_a_warning
}

apt_installs_and_upgrades() {
    use_repository "$root"
    in_root "$root" 'apt-get update && apt-get install -y codepages-archive-keyring codepages' >install 2>&1 ||
        { echo "$debian:"; cat install; return 1; }
    printf 'LANG=ru_RU.UTF-8\n' >"$root/etc/default/locale"
    run_program chroot "$root" codepages
    assert_report 1251-866 || { echo "$debian"; return 1; }
    # The keyring is the package's now.
    in_root "$root" 'dpkg -S /usr/share/keyrings/codepages-archive-keyring.pgp' | grep -q '^codepages-archive-keyring:'
    # A newer release, added to a copy of the repository, served in its place.
    cp -a "$REPO" "$WORK/repo-before"
    repository "$REPO" "$NEWER" >add 2>&1 || { cat add; return 1; }
    in_root "$root" 'apt-get update && apt-get upgrade -y' >upgrade 2>&1 || { echo "$debian:"; cat upgrade; return 1; }
    [ "$(in_root "$root" "dpkg-query -W -f '\${Version}' codepages")" = 1.0.1 ] || { echo "$debian:"; cat upgrade; return 1; }
    in_root "$root" 'apt-get install -y --allow-downgrades codepages=1.0.0' >downgrade 2>&1 || { echo "$debian:"; cat downgrade; return 1; }
    [ "$(in_root "$root" "dpkg-query -W -f '\${Version}' codepages")" = 1.0.0 ]
    echo "# $debian: apt-get install: 1.0.0, answers $(cat out); upgrade: 1.0.1; 1.0.0 installed again by its version" >&3
    # The repository as it was, for the other roots.
    rm -rf "$REPO" && mv "$WORK/repo-before" "$REPO"
}

@test "apt installs codepages and its keyring from the repository, and the newer release added to it arrives with apt upgrade" {
    each_root apt_installs_and_upgrades
}

apt_refuses_the_changed() {
    local name
    for name in packages-changed inrelease-changed other-key; do
        use_repository "$root" "$name"
        # The user's key is the repository's, not the other.
        cp "$REPO/codepages.pgp" "$root/usr/share/keyrings/codepages-archive-keyring.pgp"
        in_root "$root" 'apt-get update' >update 2>&1 || true
        status=0
        in_root "$root" 'apt-get install -y codepages' >install 2>&1 || status=$?
        if [ "$status" = 0 ] || in_root "$root" 'dpkg -s codepages' >/dev/null 2>&1; then
            echo "$debian, $name: installed"; cat update install; return 1
        fi
        echo "# $debian, $name: refused: $(complaints update | head -n 1)" >&3
    done
}

@test "apt refuses a Packages or an InRelease changed after signing, and a repository signed with another key, and installs nothing" {
    each_root apt_refuses_the_changed
}

# The key renewed, as doc/releasing.md says, in a keyring of the test's
# own: its expiry extended, a new self-signature a second or more after
# the first.
renewed_keyring() {
    export GNUPGHOME=$BATS_TEST_TMPDIR/gnupg
    cp -a "$WORK/gnupg" "$GNUPGHOME"
    rm -f "$GNUPGHOME"/S.*
    sleep 1
    gpg --batch --quick-set-expire "$KEY" 3y 2>/dev/null
}

apt_follows_a_renewal() {
    # The repository before the renewal, set up as README.md says.
    rm -rf "$WORK/served/renewal" && cp -a "$REPO" "$WORK/served/renewal"
    use_repository "$root" renewal
    in_root "$root" 'apt-get update && apt-get install -y codepages-archive-keyring codepages' >install 2>&1 ||
        { echo "$debian:"; cat install; return 1; }
    # The next release, added with the renewed key: the user still holds the
    # key as it was.
    (export GNUPGHOME=$renewed && repository "$WORK/served/renewal" "$NEWER") >add 2>&1 || { cat add; return 1; }
    in_root "$root" 'apt-get update' >update 2>&1 || { echo "$debian, old key:"; cat update; return 1; }
    complaints update >said
    [ ! -s said ] || { echo "$debian, old key:"; cat said; return 1; }
    # apt upgrade brings the renewed key, in the keyring package, and the
    # next update reads the repository with it.
    in_root "$root" 'apt-get upgrade -y' >upgrade 2>&1 || { echo "$debian:"; cat upgrade; return 1; }
    [ "$(in_root "$root" "dpkg-query -W -f '\${Version}' codepages-archive-keyring")" = 2 ] || { cat upgrade; return 1; }
    cmp "$root/usr/share/keyrings/codepages-archive-keyring.pgp" "$WORK/served/renewal/codepages.pgp"
    in_root "$root" 'apt-get update' >update 2>&1 || { echo "$debian, renewed key:"; cat update; return 1; }
    complaints update >said
    [ ! -s said ] || { echo "$debian, renewed key:"; cat said; return 1; }
    [ "$(in_root "$root" "dpkg-query -W -f '\${Version}' codepages")" = 1.0.1 ]
    echo "# $debian: the old key reads the repository signed after the renewal; apt-get upgrade brings keyring 2, which reads it too" >&3
}

@test "a renewal of the key reaches apt's users through the keyring package, and neither key fails apt update meanwhile" {
    renewed_keyring
    renewed=$GNUPGHOME
    export GNUPGHOME=$WORK/gnupg
    each_root apt_follows_a_renewal
}

@test "--next-key stays in the keyring once given until it signs; then the key that signed before leaves, and every RPM is signed by the next" {
    cp -a "$REPO" rotated
    repository rotated "$NEWER" --next-key "$OTHER" >out 2>&1 || { cat out; return 1; }
    newer_release "$RELEASE" newest 1.0.2 >/dev/null 2>&1
    # Not named again: kept.
    repository rotated newest >out 2>&1 || { cat out; return 1; }
    for keyring in rotated/codepages.pgp rotated/codepages.asc; do
        gpg --batch --show-keys --with-colons "$keyring" | grep '^pub' -A 1 | awk -F: '$1 == "fpr" { print $10 }' | sort >keys
        [ "$(cat keys)" = "$(printf '%s\n' "$KEY" "$OTHER" | sort)" ] || { echo "$keyring:"; cat keys; return 1; }
    done
    deb=$(ls rotated/deb/pool/main/c/codepages/codepages-archive-keyring_*_all.deb | sort -V | tail -n 1)
    [ "$(basename "$deb")" = codepages-archive-keyring_2_all.deb ]
    # The next key signs.
    newer_release "$RELEASE" last 1.0.3 >/dev/null 2>&1
    repository rotated last --sign "$OTHER" --release-key "$KEY" >out 2>&1 || { cat out; return 1; }
    gpg --batch --show-keys --with-colons rotated/codepages.pgp | awk -F: '$1 == "fpr" { print $10 }' >keys
    [ "$(head -n 1 keys)" = "$OTHER" ] && ! grep -q "$KEY" keys || { cat keys; return 1; }
    gpgv --keyring "$PWD/rotated/codepages.pgp" rotated/deb/dists/stable/InRelease 2>err || { cat err; return 1; }
    for rpm in rotated/rpm/*.rpm; do
        rpm -qpi "$rpm" 2>/dev/null | grep '^Signature' | grep -qi "Key ID ${OTHER: -16}\$" || { echo "$rpm: $(rpm -qpi "$rpm" 2>/dev/null | grep '^Signature')"; return 1; }
    done
    # The next key is held to the policy too.
    gpg --batch --pinentry-mode loopback --passphrase '' --quick-generate-key "Next <next@example.invalid>" ed25519 sign never 2>/dev/null
    status=0
    repository refused "$RELEASE" --next-key next@example.invalid >out 2>&1 || status=$?
    [ "$status" -ne 0 ] && grep -q 'key next@example.invalid falls short .*the key never expires' out || { cat out; return 1; }
    [ ! -e refused ]
}

# upload STEP: the upload that doc/releasing.md gives, its step STEP (1, 2
# or 3) alone, from ./newer-repo to the served folder upload.
upload() {
    awk '/^```/ { block = !block; next } block && /^rsync .* REPO\/ HOST:PATH\/$/' "$BATS_TEST_DIRNAME/../doc/releasing.md" |
        sed -n "$1p" | sed "s|REPO/ HOST:PATH/\$|$PWD/newer-repo/ $WORK/served/upload/|" >step
    [ -s step ] || { echo "doc/releasing.md: no step $1 of the upload"; return 1; }
    sh step
}

# dnf_in [--repository NAME] ARGS...: this machine's dnf, for the served
# repository NAME (repo by default), into an install root of the test's own,
# with the .repo file that README.md gives, the served repository's key its
# gpgkey (or the key that DNF_KEY names), and no plugin but download
# (dnf-plugins-core). A repository that
# cannot be read fails, as Debian's dnf would otherwise skip it.
dnf_in() {
    local name=repo
    [ "$1" != --repository ] || { name=$2; shift 2; }
    mkdir -p dnf/root dnf/repos dnf/cache
    printf '[main]\nskip_if_unavailable=False\nreposdir=%s\ncachedir=%s\n' "$PWD/dnf/repos" "$PWD/dnf/cache" >dnf/dnf.conf
    readme_file /etc/yum.repos.d/codepages.repo "$name" |
        sed "s|^gpgkey=.*|gpgkey=${DNF_KEY:-http://127.0.0.1:$PORT/repo/codepages.asc}|" >dnf/repos/codepages.repo
    grep -q '^repo_gpgcheck=1$' dnf/repos/codepages.repo || { echo "README.md: no codepages.repo"; return 1; }
    dnf --config "$PWD/dnf/dnf.conf" --installroot "$PWD/dnf/root" --releasever 40 \
        --disableplugin='*' --enableplugin=download -y "$@"
}

@test "clients that read the repository at any moment of the upload read the old release or the new, with apt and with dnf" {
    [ -n "${APT_ROOTS-}" ] || skip "no Debian root given (APT_ROOTS)"
    [ "$(id -u)" = 0 ] || skip "chroot needs root"
    command -v rsync >/dev/null || skip "rsync is not installed"
    root=${APT_ROOTS##* }
    debian=$(. "$root/etc/os-release" && echo "Debian $VERSION_ID")
    rm -rf "$WORK/served/upload" && cp -a "$REPO" "$WORK/served/upload"
    cp -a "$REPO" newer-repo
    repository newer-repo "$NEWER" >out 2>&1 || { cat out; return 1; }
    use_repository "$root" upload
    for step in 1 2 3; do
        upload "$step"
        case $step in 1) expected=1.0.0 ;; *) expected=1.0.1 ;; esac
        in_root "$root" 'apt-get update' >update 2>&1 || { echo "after step $step:"; cat update; return 1; }
        complaints update >said
        [ ! -s said ] || { echo "after step $step:"; cat said; return 1; }
        candidate=$(in_root "$root" 'apt-cache policy codepages' | sed -n 's/^ *Candidate: //p')
        [ "$candidate" = "$expected" ] || { echo "after step $step: apt offers $candidate"; return 1; }
        in_root "$root" "apt-get install -y --allow-downgrades codepages=$expected" >install 2>&1 || { cat install; return 1; }
        if command -v dnf >/dev/null; then
            rm -rf dnf
            dnf_in --repository upload --refresh repoquery --latest-limit 1 --arch x86_64 --qf '%{version}' codepages \
                >latest 2>dnf-errors || { echo "dnf after step $step:"; cat dnf-errors; return 1; }
            [ "$(cat latest)" = "$expected" ] || { echo "dnf after step $step: $(cat latest)"; return 1; }
        fi
        echo "# after step $step of the upload: $debian's apt and dnf read $expected: $(sed 's/ --exclude=[^ ]*/ …/g' step)" >&3
    done
    diff -r newer-repo "$WORK/served/upload"
}

@test "dnf verifies the metadata's signature, offers the newest release, and each package's signature is the repository key's" {
    command -v dnf >/dev/null || skip "dnf is not installed"
    dnf_in makecache >makecache 2>&1 || { cat makecache; return 1; }
    dnf_in repoquery --available --qf '%{name}-%{version}-%{release}.%{arch}' >versions 2>/dev/null
    grep -qx 'codepages-1.0.0-1.x86_64' versions && grep -qx 'codepages-release-1-1.noarch' versions ||
        { cat versions; return 1; }
    # A newer release, added to the same folder, is the one dnf offers.
    cp -a "$REPO" repo-before
    repository "$REPO" "$NEWER" >add 2>&1 || { cat add; return 1; }
    dnf_in --refresh repoquery --latest-limit 1 --arch x86_64 --qf '%{version}-%{release}' codepages >latest 2>/dev/null
    [ "$(cat latest)" = 1.0.1-1 ] || { cat latest; return 1; }
    # Each package as dnf downloads it, signed with the repository's key:
    # rpm's own check, as dnf makes it before it installs one.
    dnf_in download --destdir downloaded codepages-1.0.0-1.x86_64 codepages-1.0.1-1.x86_64 codepages-release >download 2>&1 ||
        { cat download; return 1; }
    rpmkeys --root "$PWD/dnf/root" --import "$REPO/codepages.asc"
    for rpm in downloaded/*.rpm "$DIST"/codepages-*.x86_64.rpm; do
        rpmkeys --root "$PWD/dnf/root" --checksig "$rpm" >checked 2>&1 || true
        echo "# $(basename "$rpm"): $(cut -d : -f 2- checked)" >&3
        case $rpm in
        downloaded/*) grep -q 'signatures OK' checked || { cat checked; return 1; } ;;
        # The release's own RPM, as tools/release makes it, is unsigned.
        *) ! grep -q 'signatures OK' checked || { cat checked; return 1; } ;;
        esac
    done
    rm -rf "$REPO" && mv repo-before "$REPO"
}

@test "dnf reads the repository signed after a renewal with the key as it was and as renewed, and verifies each package with either" {
    command -v dnf >/dev/null || skip "dnf is not installed"
    renewed_keyring
    renewed=$GNUPGHOME
    export GNUPGHOME=$WORK/gnupg
    rm -rf "$WORK/served/renewal-dnf" && cp -a "$REPO" "$WORK/served/renewal-dnf"
    mkdir -p "$WORK/served/keys" && cp "$REPO/codepages.asc" "$WORK/served/keys/old.asc"
    (export GNUPGHOME=$renewed && repository "$WORK/served/renewal-dnf" "$NEWER") >add 2>&1 || { cat add; return 1; }
    for key in keys/old.asc renewal-dnf/codepages.asc; do
        rm -rf dnf downloaded
        DNF_KEY=http://127.0.0.1:$PORT/$key dnf_in --repository renewal-dnf download --destdir downloaded \
            codepages-1.0.0-1.x86_64 codepages-1.0.1-1.x86_64 >download 2>&1 || { echo "$key:"; cat download; return 1; }
        rpmkeys --root "$PWD/dnf/root" --import "$WORK/served/$key"
        for rpm in downloaded/*.rpm; do
            rpmkeys --root "$PWD/dnf/root" --checksig "$rpm" >checked 2>&1 || true
            grep -q 'signatures OK' checked || { echo "$key:"; cat checked; return 1; }
        done
        echo "# dnf, with the key $(case $key in keys/*) echo as it was ;; *) echo renewed ;; esac): repomd.xml and $(ls downloaded | wc -l) packages verified" >&3
    done
}

@test "dnf refuses a repomd.xml changed after signing" {
    command -v dnf >/dev/null || skip "dnf is not installed"
    status=0
    dnf_in --repository repomd-changed makecache >makecache 2>&1 || status=$?
    [ "$status" -ne 0 ] || { cat makecache; return 1; }
    grep -qi 'signature' makecache || { cat makecache; return 1; }
    echo "# refused: $(grep -i -m 1 'signature' makecache)" >&3
}
