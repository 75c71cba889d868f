#!/usr/bin/env bats
# The package repository that tools/repository makes of the release in
# DIST, tried with the real clients against a web server on loopback
# (python3 -m http.server): apt in each clean Debian root that APT_ROOTS
# names (folders that debootstrap --variant=minbase made, which this file
# changes), and dnf on this machine, into an install root of the test's own.
#
# The repository is signed with a throwaway Ed25519 key; a newer release,
# version 1.0.1, is made of the first's packages under the newer version.
# Copies of the repository that were changed after signing, and one signed
# with another key, must be refused, with nothing installed from them.

load helpers

setup_file() {
    export WORK=$BATS_FILE_TMPDIR
    export GNUPGHOME=$WORK/gnupg REPO=$WORK/served/repo NEWER=$WORK/newer
    [ -n "${DIST-}" ] || return 0
    mkdir -m 700 "$GNUPGHOME"
    mkdir -p "$WORK/served"
    for name in Repository Other; do
        gpg --batch --pinentry-mode loopback --passphrase '' \
            --quick-generate-key "$name Tester <${name,,}@example.invalid>" ed25519 sign 1y 2>/dev/null
    done
    export KEY OTHER
    KEY=$(fingerprint repository@example.invalid)
    OTHER=$(fingerprint other@example.invalid)
    "$BATS_TEST_DIRNAME/../tools/repository" "$REPO" "$DIST" --sign "$KEY" >"$WORK/first.log" 2>&1 || return 0
    newer_release "$DIST" "$NEWER" 1.0.1 >"$WORK/newer.log" 2>&1 || return 0
    # The copies that a server on the way could serve instead.
    "$BATS_TEST_DIRNAME/../tools/repository" "$WORK/served/other-key" "$DIST" --sign "$OTHER" >"$WORK/other.log" 2>&1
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
    # The server, on a port that the system chose, as it says on its first
    # line.
    python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$WORK/served" >"$WORK/server.log" 2>&1 3>&- &
    echo "$!" >"$WORK/server.pid"
    for _ in $(seq 3000); do
        grep -q '^Serving HTTP on 127.0.0.1 port [0-9]*' "$WORK/server.log" && break
        sleep 0.01
    done
    export PORT
    PORT=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\) .*/\1/p' "$WORK/server.log")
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

fingerprint() {
    gpg --batch --with-colons --list-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'
}

# newer_release FROM TO VERSION: the release in FROM again in TO, as
# VERSION: its .debs with that version, an x86_64 RPM of it holding the
# same program, its record and SHA256SUMS.
newer_release() {
    local from=$1 to=$2 version=$3 work=$WORK/newer-work deb arch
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
    (cd "$to" && sha256sum -- * >SHA256SUMS)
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
# (repo by default) alone, with the repository's key in /etc/apt/keyrings
# and the sources file that README.md gives; no codepages is installed.
use_repository() {
    local root=$1 name=${2:-repo} sources=/etc/apt/sources.list.d/codepages.sources
    rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*
    mkdir -p "$root/etc/apt/keyrings"
    cp "$REPO/codepages.pgp" "$root/etc/apt/keyrings/codepages.pgp"
    chmod 644 "$root/etc/apt/keyrings/codepages.pgp"
    readme_file "$sources" "$name" >"$root$sources"
    grep -q "^URIs: http://127.0.0.1:$PORT/$name/deb$" "$root$sources" || { echo "README.md: no $sources"; return 1; }
    rm -rf "$root"/var/lib/apt/lists/*
    in_root "$root" 'dpkg --purge codepages >/dev/null 2>&1 || true'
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

@test "tools/repository refuses a key that Debian 13's apt would refuse, or will within a year, and writes nothing" {
    # gpg's options | the key: algorithm, use, expiry | what is said of it
    while IFS='|' read -r options key said; do
        local uid="weak-$RANDOM@example.invalid"
        # shellcheck disable=SC2086 # the words of options and key
        gpg --batch --pinentry-mode loopback --passphrase '' $options --quick-generate-key "Weak <$uid>" $key 2>/dev/null
        status=0
        "$BATS_TEST_DIRNAME/../tools/repository" weak "$DIST" --sign "$(fingerprint "$uid")" >out 2>&1 || status=$?
        [ "$status" -ne 0 ] || { echo "$key: accepted"; return 1; }
        grep -qF "$said" out || { echo "$key:"; cat out; return 1; }
        [ ! -e weak ] || { echo "$key: wrote $(ls -R weak)"; return 1; }
    done <<'CASES'
|rsa2048 sign 1y|the primary key is RSA of 2048 bits, fewer than 3072
|dsa2048 sign 1y|the primary key is DSA, neither Ed25519 nor RSA
|ed25519 sign never|the key never expires
--cert-digest-algo SHA1|ed25519 sign 1y|a signature of class 0x13 is over SHA-1
CASES
}

@test "the repository holds the release's packages, signed, and the key, binary and armoured" {
    for name in "$DIST"/codepages_*.deb "$DIST"/codepages_*.dsc "$DIST"/codepages_*.orig.tar.gz "$DIST"/codepages_*.debian.tar.xz; do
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
}

@test "the same release, added by another user, in another time zone and umask, gives the same repository, signatures and all" {
    status=0
    (umask 002 && TZ=Pacific/Auckland "$BATS_TEST_DIRNAME/../tools/repository" again "$DIST" --sign "$KEY") >out 2>&1 || status=$?
    [ "$status" = 0 ] || { cat out; return 1; }
    diff -r "$REPO" again
    (cd "$REPO" && find . -printf '%M %p\n' | sort) >modes
    (cd again && find . -printf '%M %p\n' | sort) | diff modes -
}

@test "adding a release that the repository holds changes nothing; one whose files do not match SHA256SUMS is refused" {
    cp -a "$REPO" repo
    (cd repo && find . -printf '%p %T@ %s\n' | sort) >before
    "$BATS_TEST_DIRNAME/../tools/repository" repo "$DIST" --sign "$KEY" >out 2>&1 || { cat out; return 1; }
    grep -q 'holds codepages 1.0.0 already; nothing changed' out
    (cd repo && find . -printf '%p %T@ %s\n' | sort) | diff before -

    cp -r "$NEWER" changed
    echo tampered >>changed/codepages_1.0.1_amd64.deb
    status=0
    "$BATS_TEST_DIRNAME/../tools/repository" repo changed --sign "$KEY" >out 2>&1 || status=$?
    [ "$status" -ne 0 ] || { cat out; return 1; }
    grep -q 'codepages_1.0.1_amd64.deb does not match .*SHA256SUMS; nothing was written' out || { cat out; return 1; }
    (cd repo && find . -printf '%p %T@ %s\n' | sort) | diff before -
}

@test "--next-key puts the next key in the keyring beside the one that signs, and what the next one signs verifies with that keyring" {
    "$BATS_TEST_DIRNAME/../tools/repository" rotated "$DIST" --sign "$KEY" --next-key "$OTHER" >out 2>&1 || { cat out; return 1; }
    for keyring in rotated/codepages.pgp rotated/codepages.asc; do
        gpg --batch --show-keys --with-colons "$keyring" | grep '^pub' -A 1 | awk -F: '$1 == "fpr" { print $10 }' | sort >keys
        [ "$(cat keys)" = "$(printf '%s\n' "$KEY" "$OTHER" | sort)" ] || { echo "$keyring:"; cat keys; return 1; }
    done
    gpgv --keyring "$PWD/rotated/codepages.pgp" "$WORK/served/other-key/deb/dists/stable/InRelease" 2>err || { cat err; return 1; }
    # The next key is held to the policy too.
    gpg --batch --pinentry-mode loopback --passphrase '' --quick-generate-key "Next <next@example.invalid>" ed25519 sign never 2>/dev/null
    status=0
    "$BATS_TEST_DIRNAME/../tools/repository" refused "$DIST" --sign "$KEY" --next-key next@example.invalid >out 2>&1 || status=$?
    [ "$status" -ne 0 ] && grep -q 'key next@example.invalid falls short .*the key never expires' out || { cat out; return 1; }
    [ ! -e refused ]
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
    in_root "$root" 'apt-get update && apt-get install -y codepages' >install 2>&1 || { echo "$debian:"; cat install; return 1; }
    printf 'LANG=ru_RU.UTF-8\n' >"$root/etc/default/locale"
    run_program chroot "$root" codepages
    assert_report 1251-866 || { echo "$debian"; return 1; }
    # A newer release, added to the same folder.
    "$BATS_TEST_DIRNAME/../tools/repository" "$REPO" "$NEWER" --sign "$KEY" >add 2>&1 || { cat add; return 1; }
    in_root "$root" 'apt-get update && apt-get upgrade -y' >upgrade 2>&1 || { echo "$debian:"; cat upgrade; return 1; }
    [ "$(in_root "$root" "dpkg-query -W -f '\${Version}' codepages")" = 1.0.1 ] || { echo "$debian:"; cat upgrade; return 1; }
    in_root "$root" 'apt-get install -y --allow-downgrades codepages=1.0.0' >downgrade 2>&1 || { echo "$debian:"; cat downgrade; return 1; }
    [ "$(in_root "$root" "dpkg-query -W -f '\${Version}' codepages")" = 1.0.0 ]
    echo "# $debian: apt-get install: 1.0.0, answers $(cat out); upgrade: 1.0.1; 1.0.0 installed again by its version" >&3
    # The repository as it was, for the other roots.
    rm -rf "$REPO" && "$BATS_TEST_DIRNAME/../tools/repository" "$REPO" "$DIST" --sign "$KEY" >/dev/null 2>&1
}

@test "apt installs codepages from the repository, and the newer release added to it arrives with apt upgrade" {
    each_root apt_installs_and_upgrades
}

apt_refuses_the_changed() {
    local name
    for name in packages-changed inrelease-changed other-key; do
        use_repository "$root" "$name"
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

# dnf_in [--repository NAME] ARGS...: this machine's dnf, for the served
# repository NAME (repo by default), into an install root of the test's own,
# with the .repo file that README.md gives, the served repository's key its
# gpgkey, and no plugin but download (dnf-plugins-core). A repository that
# cannot be read fails, as Debian's dnf would otherwise skip it.
dnf_in() {
    local name=repo
    [ "$1" != --repository ] || { name=$2; shift 2; }
    mkdir -p dnf/root dnf/repos dnf/cache
    printf '[main]\nskip_if_unavailable=False\nreposdir=%s\ncachedir=%s\n' "$PWD/dnf/repos" "$PWD/dnf/cache" >dnf/dnf.conf
    readme_file /etc/yum.repos.d/codepages.repo "$name" |
        sed "s|^gpgkey=.*|gpgkey=http://127.0.0.1:$PORT/repo/codepages.asc|" >dnf/repos/codepages.repo
    grep -q '^repo_gpgcheck=1$' dnf/repos/codepages.repo || { echo "README.md: no codepages.repo"; return 1; }
    dnf --config "$PWD/dnf/dnf.conf" --installroot "$PWD/dnf/root" --releasever 40 \
        --disableplugin='*' --enableplugin=download -y "$@"
}

@test "dnf verifies the metadata's signature, offers the newest release, and each package's signature is the repository key's" {
    command -v dnf >/dev/null || skip "dnf is not installed"
    dnf_in makecache >makecache 2>&1 || { cat makecache; return 1; }
    dnf_in repoquery --available --qf '%{version}-%{release}.%{arch}' codepages >versions 2>/dev/null
    grep -qx '1.0.0-1.x86_64' versions || { cat versions; return 1; }
    # A newer release, added to the same folder, is the one dnf offers.
    cp -a "$REPO" repo-before
    "$BATS_TEST_DIRNAME/../tools/repository" "$REPO" "$NEWER" --sign "$KEY" >add 2>&1 || { cat add; return 1; }
    dnf_in --refresh repoquery --latest-limit 1 --arch x86_64 --qf '%{version}-%{release}' codepages >latest 2>/dev/null
    [ "$(cat latest)" = 1.0.1-1 ] || { cat latest; return 1; }
    # Each package as dnf downloads it, signed with the repository's key:
    # rpm's own check, as dnf makes it before it installs one.
    dnf_in download --destdir downloaded codepages-1.0.0-1.x86_64 codepages-1.0.1-1.x86_64 >download 2>&1 ||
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

@test "dnf refuses a repomd.xml changed after signing" {
    command -v dnf >/dev/null || skip "dnf is not installed"
    status=0
    dnf_in --repository repomd-changed makecache >makecache 2>&1 || status=$?
    [ "$status" -ne 0 ] || { cat makecache; return 1; }
    grep -qi 'signature' makecache || { cat makecache; return 1; }
    echo "# refused: $(grep -i -m 1 'signature' makecache)" >&3
}
