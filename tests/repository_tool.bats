#!/usr/bin/env bats
# tools/repository itself, on the release in DIST: the keys it refuses,
# what the repository holds and that the same releases make the same
# repository, the releases it refuses, the links it never writes through,
# a lock for two runs at once, the by-hash indices and dates it keeps, and
# the next key. repository_faults.bats makes runs fail or die at any
# point; repository.bats reads the repository with apt and dnf.

load helpers
load repository_setup

setup_file() {
    repository_setup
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
    leads-out)
        # A line of SHA256SUMS, signed, that names a file outside the release.
        sha256sum <"$1/codepages-1.0.1.buildinfo" | sed 's|-$|../codepages-1.0.1.buildinfo|' >>"$1/SHA256SUMS"
        sign_sums "$1" "$KEY"
        ;;
    listed-twice)
        grep codepages_1.0.1_amd64.deb "$1/SHA256SUMS" >line && cat line >>"$1/SHA256SUMS"
        sign_sums "$1" "$KEY"
        ;;
    release-link) rm -r "$1" && ln -s "$NEWER" "$1" ;;
    linked-folder)
        # A folder of the release, listed, that is a link to one outside.
        mkdir -p "$1/scoop/bucket" && echo '{}' >"$1/scoop/bucket/codepages.json"
        sign_release "$1" "$KEY"
        mv "$1/scoop" outside-scoop && ln -s "$PWD/outside-scoop" "$1/scoop"
        ;;
    no-rpm) rm "$1"/*.rpm && sign_release "$1" "$KEY" ;;
    no-deb) rm "$1"/*.deb && sign_release "$1" "$KEY" ;;
    rpm-of-another-arch)
        mv "$1/codepages-1.0.1-1.x86_64.rpm" "$1/codepages-1.0.1-1.aarch64.rpm"
        sign_release "$1" "$KEY"
        ;;
    binary-as-source)
        mv "$1/codepages-1.0.1-1.x86_64.rpm" "$1/codepages-1.0.1-1.src.rpm"
        sign_release "$1" "$KEY"
        ;;
    source-as-binary)
        # The source package of the release's own RPM spec.
        HOME=$PWD rpmbuild -bs --define "_topdir $PWD/srpm" "$WORK/newer-work-1.0.1/codepages.spec" >/dev/null
        cp srpm/SRPMS/codepages-1.0.1-1.src.rpm "$1/codepages-1.0.1-1.x86_64.rpm"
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
        nothing_beside repo "repo before out outside.deb line deb $broken $(ls -d -- */ | tr -d /)"
        echo "# $broken: $(sed 's/^repository: //' out)" >&3
    done <<'CASES'
unsigned|is not signed: it holds no SHA256SUMS.asc
other-signer|SHA256SUMS.asc is not a good signature of SHA256SUMS by the publisher's key
changed-after-signing|SHA256SUMS.asc is not a good signature of SHA256SUMS by the publisher's key
linked-file|codepages_1.0.1_arm64.deb in the release is a link, or below one, which is refused
another-package|codepages_1.0.1_amd64.deb holds libc6 99 for amd64, not codepages 1.0.1 for amd64
another-architecture|codepages_1.0.1_amd64.deb holds codepages 1.0.1 for arm64, not codepages 1.0.1 for amd64
another-rpm|codepages-1.0.1-1.x86_64.rpm holds codepages 1.0.0-1 for x86_64, not codepages 1.0.1-1 for x86_64
dsc-names-others|codepages_1.0.1-1.dsc's Checksums-Sha256 names codepages_1.0.0-1.debian.tar.xz, codepages_1.0.0.orig.tar.gz
leads-out|is not a SHA-256 and a file name
dated-tomorrow|after the present time
listed-twice|SHA256SUMS lists codepages_1.0.1_amd64.deb more than once
release-link|release-link is a link, which is refused: name the release's folder itself
linked-folder|scoop/bucket/codepages.json in the release is a link, or below one, which is refused
no-rpm|holds no RPM of codepages 1.0.1
no-deb|holds no .deb of codepages 1.0.1
rpm-of-another-arch|codepages-1.0.1-1.aarch64.rpm holds codepages 1.0.1-1 for x86_64, not codepages 1.0.1-1 for aarch64
binary-as-source|codepages-1.0.1-1.src.rpm holds codepages 1.0.1-1 for x86_64, not the source package of codepages 1.0.1-1
source-as-binary|codepages-1.0.1-1.x86_64.rpm holds the source package of codepages 1.0.1-1, not codepages 1.0.1-1 for x86_64
CASES
    # What the links lead to, outside the release, is as it was.
    [ -f outside.deb ] && [ ! -L outside.deb ] && [ "$(cat outside-scoop/bucket/codepages.json)" = '{}' ]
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

@test "a step that fails after the release is copied in says so, after what the failing program said, and leaves the repository as it was" {
    cp -a "$REPO" repo
    snapshot repo >before
    mkdir bin
    printf '#!/bin/sh\necho "createrepo_c: failing" >&2\nexit 1\n' >bin/createrepo_c
    chmod +x bin/createrepo_c
    status=0
    PATH=$PWD/bin:$PATH repository repo "$NEWER" >out 2>&1 || status=$?
    [ "$status" -ne 0 ] || { cat out; return 1; }
    grep -qx 'createrepo_c: failing' out && grep -qx 'repository: createrepo_c failed' out || { cat out; return 1; }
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

@test "a newer release keeps every by-hash index of the earlier Releases, its Release names its indices alone, and an older one added later moves no Date back" {
    cp -a "$REPO" repo
    (cd repo && find . -path '*/by-hash/*' | sort) >earlier
    repository repo "$NEWER" >out 2>&1 || { cat out; return 1; }
    (cd repo && find . -path '*/by-hash/*' | sort) >now
    [ -z "$(comm -23 earlier now)" ] || { echo "gone:"; comm -23 earlier now; return 1; }
    [ "$(comm -13 earlier now | wc -l)" -gt 0 ]
    # The Release names its indices, and nothing else: not the Release before.
    awk '/^SHA256:/ { on = 1; next } on && /^ / { print $3 } /^[^ ]/ { on = 0 }' repo/deb/dists/stable/Release >named
    [ "$(grep -c . named)" = 8 ] || { cat named; return 1; }
    [ -z "$(grep -vxE 'main/(binary-(amd64|arm64|armhf)/Packages|source/Sources)(\.xz)?' named)" ] || { cat named; return 1; }
    # The newer release first, then the older.
    repository later "$NEWER" >out 2>&1 || { cat out; return 1; }
    newer=$(sed -n 's/^Date: //p' later/deb/dists/stable/Release)
    repository later "$RELEASE" >out 2>&1 || { cat out; return 1; }
    [ "$(sed -n 's/^Date: //p' later/deb/dists/stable/Release)" = "$newer" ]
    grep -q '^Version: 1.0.0$' later/deb/dists/stable/main/binary-amd64/Packages
}

@test "a --url that is not an http(s) address is refused, and nothing is written" {
    for url in ftp://127.0.0.1/repo file:///srv/repo 127.0.0.1/repo 'http://127.0.0.1/a repo'; do
        status=0
        "$BATS_TEST_DIRNAME/../tools/repository" refused "$RELEASE" --sign "$KEY" --url "$url" >out 2>&1 || status=$?
        [ "$status" = 1 ] && grep -qF "$url is not the address of a web folder (http:// or https://)" out ||
            { echo "$url: status $status"; cat out; return 1; }
        [ ! -e refused ] || { echo "$url: wrote $(ls -R refused)"; return 1; }
    done
}

@test "--sign with a key that the published keyring lacks is refused, and REPO stays as it was" {
    cp -a "$REPO" repo
    snapshot repo >before
    status=0
    repository repo "$NEWER" --sign "$OTHER" --release-key "$KEY" >out 2>&1 || status=$?
    [ "$status" = 1 ] || { echo "status $status"; cat out; return 1; }
    grep -q "the key $OTHER is not in .*published keyring ($KEY).*publish it first with --next-key $OTHER" out ||
        { cat out; return 1; }
    [ "$(grep -c . out)" = 1 ] || { cat out; return 1; }
    snapshot repo | diff before -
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


@test "a REPO that is a link is refused, with or without a final /, and neither the link nor its folder changes" {
    cp -a "$REPO" real && ln -s real link
    snapshot real >before
    for given in link link/; do
        status=0
        repository "$given" "$NEWER" >out 2>&1 || status=$?
        [ "$status" -ne 0 ] || { echo "$given: accepted"; cat out; return 1; }
        grep -q "link is a link, to $PWD/real: name the repository's folder itself" out || { cat out; return 1; }
        [ -L link ] && [ "$(readlink link)" = real ]
        snapshot real | diff before -
        nothing_beside link "link real before out"
    done
}

@test "a next key that expires within a year is refused, as the signing key is" {
    gpg --batch --pinentry-mode loopback --passphrase '' --quick-generate-key "Soon <soon@example.invalid>" ed25519 sign 30d 2>/dev/null
    status=0
    repository refused "$RELEASE" --next-key soon@example.invalid >out 2>&1 || status=$?
    [ "$status" -ne 0 ] && grep -q 'key soon@example.invalid falls short .*expires on .*, within 365 days' out || { cat out; return 1; }
    [ ! -e refused ]
}

@test "a release signed by a signing subkey of the publisher's key is taken, as the primary key's" {
    gpg --batch --pinentry-mode loopback --passphrase '' --quick-generate-key "Sub <sub@example.invalid>" ed25519 cert 2y 2>/dev/null
    publisher=$(fingerprint sub@example.invalid)
    gpg --batch --pinentry-mode loopback --passphrase '' --quick-add-key "$publisher" ed25519 sign 2y 2>/dev/null
    cp -r "$NEWER" by-subkey && sign_release by-subkey "$publisher"
    # The subkey made it, not the primary key.
    gpg --batch --list-packets by-subkey/SHA256SUMS.asc | grep -q "keyid ${publisher: -16}$" && return 1
    cp -a "$REPO" repo
    repository repo by-subkey --release-key "$publisher" >out 2>&1 || { cat out; return 1; }
    grep -q 'codepages 1.0.1 added' out
}

@test "the published keyring carries the key's own signatures alone, however the publisher's keyring has certified it" {
    export GNUPGHOME=$BATS_TEST_TMPDIR/gnupg
    cp -a "$WORK/gnupg" "$GNUPGHOME" && rm -f "$GNUPGHOME"/S.*
    gpg --batch --yes --local-user "$OTHER" --quick-sign-key "$KEY" 2>/dev/null
    # The certification is there, in the publisher's keyring.
    gpg --batch --with-colons --list-sigs "$KEY" | grep -q "^sig:.*:${OTHER: -16}:" || { gpg --list-sigs "$KEY"; return 1; }
    repository certified "$RELEASE" >out 2>&1 || { cat out; return 1; }
    for keyring in certified/codepages.pgp certified/codepages.asc; do
        gpg --batch --list-packets "$keyring" >packets
        grep -q "^:signature packet: .*keyid ${KEY: -16}$" packets || { cat packets; return 1; }
        if grep -q "keyid ${OTHER: -16}$" packets; then echo "$keyring carries OTHER's certification"; return 1; fi
    done
}

@test "the same release added again with a new --next-key, or a new --url, brings the keyring packages anew; nothing else changes" {
    url=http://127.0.0.1:$PORT/moved
    for change in next-key url; do
        rm -rf repo && cp -a "$REPO" repo
        case $change in
        next-key) repository repo "$RELEASE" --next-key "$OTHER" >out 2>&1 || { cat out; return 1; } ;;
        url) "$BATS_TEST_DIRNAME/../tools/repository" repo "$RELEASE" --sign "$KEY" --url "$url" >out 2>&1 || { cat out; return 1; } ;;
        esac
        grep -q 'codepages 1.0.0 added' out || { echo "$change:"; cat out; return 1; }
        deb=repo/deb/pool/main/c/codepages/codepages-archive-keyring_2_all.deb
        rpm=repo/rpm/codepages-release-2-1.noarch.rpm
        [ -f "$deb" ] && [ -f "$rpm" ] || { echo "$change: no keyring packages 2"; ls repo/deb/pool/main/c/codepages repo/rpm; return 1; }
        dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/keyrings/codepages-archive-keyring.pgp | cmp - repo/codepages.pgp
        case $change in
        next-key) gpg --batch --show-keys --with-colons repo/codepages.pgp | grep -q "^fpr:::::::::$OTHER:" ;;
        url) rpm2cpio "$rpm" | cpio --quiet -i --to-stdout ./etc/yum.repos.d/codepages.repo | grep -qx "baseurl=$url/rpm" ;;
        esac
        # The packages of the release are the same files.
        for name in "$DIST"/codepages_*.deb "$DIST"/codepages_*.dsc; do
            cmp "$name" "repo/deb/pool/main/c/codepages/$(basename "$name")"
        done
    done
}

@test "a repository whose InRelease no key of its keyring signed is refused, not signed anew" {
    cp -a "$REPO" repo
    gpg --batch --yes --local-user "$OTHER" --output repo/deb/dists/stable/InRelease --clearsign repo/deb/dists/stable/Release
    snapshot repo >before
    for release in "$NEWER" "$RELEASE"; do
        status=0
        repository repo "$release" >out 2>&1 || status=$?
        [ "$status" -ne 0 ] && grep -q "InRelease is not signed by a key of its own keyring" out || { cat out; return 1; }
        snapshot repo | diff before -
    done
}

@test "an older release added after a newer one is signed at the newer one's date, with a key made before both" {
    # A key made a day before the release, which signs as of the releases'
    # dates: the later of the release's and the Date of the Release before.
    epoch=$(sed -n 's/^Source-Date-Epoch: //p' "$RELEASE"/codepages-*.buildinfo)
    gpg --batch --pinentry-mode loopback --passphrase '' --faked-system-time "$((epoch - 86400))" \
        --quick-generate-key "Early <early@example.invalid>" ed25519 sign 2y 2>/dev/null
    early=$(fingerprint early@example.invalid)
    repository past "$NEWER" --sign "$early" --release-key "$KEY" >out 2>&1 || { cat out; return 1; }
    repository past "$RELEASE" --sign "$early" --release-key "$KEY" >out 2>&1 || { cat out; return 1; }
    date=$(date -d "$(sed -n 's/^Date: //p' past/deb/dists/stable/Release)" +%s)
    [ "$date" = "$((epoch + 1))" ] || { echo "Date $date, not 1.0.1's $((epoch + 1))"; return 1; }
    for signature in InRelease "Release.gpg past/deb/dists/stable/Release"; do
        # shellcheck disable=SC2086 # the signature, and what it signs
        made=$(signed_at "$PWD/past/codepages.pgp" past/deb/dists/stable/$signature)
        [ "$made" = "$date" ] || { echo "$signature: signed at $made"; return 1; }
    done
}

@test "the same releases give the same repository on another file system, whose folders list their files in another order" {
    [ -d /dev/shm ] && [ -w /dev/shm ] || skip "no /dev/shm to write in"
    [ "$(stat -f -c %T /dev/shm)" != "$(stat -f -c %T .)" ] || skip "/dev/shm is the same kind of file system as $PWD"
    other=$(mktemp -d -p /dev/shm)
    for top in "$PWD" "$other"; do
        for release in "$RELEASE" "$NEWER"; do
            repository "$top/two" "$release" >out 2>&1 || { cat out; rm -rf "$other"; return 1; }
        done
    done
    status=0
    diff -r two "$other/two" || status=$?
    rm -rf "$other"
    [ "$status" = 0 ]
}

# debs_read TRACE: the .debs whose bytes apt-ftparchive read, by name, as
# strace -f -y -e trace=execve,read traced them.
debs_read() {
    local pids
    pids=$(grep -E '^[0-9]+ +execve\("[^"]*/apt-ftparchive"' "$1" | awk '{ print $1 }' | sort -u)
    [ -n "$pids" ] || { echo "apt-ftparchive did not run" >&2; return 1; }
    grep -E "^($(echo $pids | tr ' ' '|')) +read\\([0-9]+</[^>]*\\.deb>, \"!<arch>" "$1" |
        sed -E 's|.*/([^/>]*\.deb)>.*|\1|' | sort -u
}

@test "an addition reads only the new release's packages, with the cache that runs keep beside REPO; every package where that cache was made with another repository" {
    command -v strace >/dev/null || skip "strace is not installed"
    repository repo "$RELEASE" >out 2>&1 || { cat out; return 1; }
    cp -a repo before
    strace -f -y -qq -o trace -e trace=execve,read "$BATS_TEST_DIRNAME/../tools/repository" repo "$NEWER" --sign "$KEY" \
        --url "$URL" >out 2>&1 || { cat out; return 1; }
    debs_read trace >read || return 1
    (cd "$NEWER" && ls ./*.deb | sed 's|^\./||' | sort) | diff - read
    cp -a repo after
    # REPO put back as it was: the cache, made with the repository after
    # the addition, is not used.
    rm -rf repo && cp -a before repo
    strace -f -y -qq -o trace -e trace=execve,read "$BATS_TEST_DIRNAME/../tools/repository" repo "$NEWER" --sign "$KEY" \
        --url "$URL" >out 2>&1 || { cat out; return 1; }
    debs_read trace >read || return 1
    (cd repo/deb/pool/main/c/codepages && ls ./*.deb | sed 's|^\./||' | sort) | diff - read
    diff -r after repo
}

@test "a REPO that is not what its own signed indices say is refused, naming the file, and stays as it was" {
    pool=repo/deb/pool/main/c/codepages
    # how REPO is damaged | the file named
    while IFS='|' read -r damage file; do
        rm -rf repo && cp -a "$REPO" repo
        rm -rf .repo.apt-ftparchive-cache
        case $damage in
        deb-of-another-architecture) cp "$pool/codepages_1.0.0_arm64.deb" "$pool/codepages_1.0.0_amd64.deb" ;;
        unsigned-rpm)
            cp "$WORK/newer-work-1.0.1/rpm/RPMS/x86_64/codepages-1.0.1-1.x86_64.rpm" repo/rpm/extra-1-1.noarch.rpm ;;
        rpm-unsigned-in-place) cp "$DIST/codepages-1.0.0-1.x86_64.rpm" repo/rpm/ ;;
        changed-in-place)
            # Its size and time kept, and no cache beside REPO that knew it.
            touch -r "$pool/codepages_1.0.0_amd64.deb" time
            printf X | dd of="$pool/codepages_1.0.0_amd64.deb" bs=1 seek=2000 conv=notrunc 2>/dev/null
            touch -r time "$pool/codepages_1.0.0_amd64.deb"
            ;;
        release-in-pool) cp "$NEWER"/codepages_1.0.1_amd64.deb "$pool/" ;;
        truncated-packages) truncate -s 100 repo/deb/dists/stable/main/binary-amd64/Packages.xz ;;
        truncated-primary) truncate -s 100 repo/rpm/repodata/*-primary.xml.gz ;;
        truncated-repomd) truncate -s 300 repo/rpm/repodata/repomd.xml ;;
        stray-index) echo stray >repo/deb/dists/stable/main/binary-amd64/Packages.gz ;;
        esac
        snapshot repo >before
        status=0
        repository repo "$NEWER" >out 2>&1 || status=$?
        [ "$status" = 1 ] || { echo "$damage: status $status"; cat out; return 1; }
        grep -v '^gpg: WARNING: running with faked system time' out >said || true
        [ "$(grep -c . said)" = 1 ] && grep -q "repo is not what its own signed indices say: $file" said ||
            { echo "$damage:"; cat out; return 1; }
        snapshot repo | diff before - || { echo "$damage: REPO changed"; return 1; }
        echo "# $damage: $(sed 's/.*indices say: //; s/; restore it.*//' said)" >&3
    done <<'CASES'
deb-of-another-architecture|deb/pool/main/c/codepages/codepages_1.0.0_amd64.deb is not the file
unsigned-rpm|rpm/extra-1-1.noarch.rpm is named by none
rpm-unsigned-in-place|rpm/codepages-1.0.0-1.x86_64.rpm is not the file
changed-in-place|deb/pool/main/c/codepages/codepages_1.0.0_amd64.deb is not the file
release-in-pool|deb/pool/main/c/codepages/codepages_1.0.1_amd64.deb is named by none
truncated-packages|deb/dists/stable/main/binary-amd64/Packages.xz is not the file
truncated-primary|rpm/repodata/[0-9a-f]*-primary.xml.gz is not the file
truncated-repomd|rpm/repodata/repomd.xml.asc is not a good signature
stray-index|deb/dists/stable/main/binary-amd64/Packages.gz is named by none
CASES
}

@test "a change to a next key made before the repository's signatures has every RPM signed by it, not kept as the old key signed it" {
    # Bound before the RPMs were signed, so that their dates alone would not
    # have them signed anew.
    epoch=$(sed -n 's/^Source-Date-Epoch: //p' "$RELEASE"/codepages-*.buildinfo)
    gpg --batch --pinentry-mode loopback --passphrase '' --faked-system-time "$((epoch - 86400))" \
        --quick-generate-key "Earlier <earlier@example.invalid>" ed25519 sign 2y 2>/dev/null
    earlier=$(fingerprint earlier@example.invalid)
    cp -a "$REPO" changed
    repository changed "$NEWER" --next-key "$earlier" >out 2>&1 || { cat out; return 1; }
    newer_release "$RELEASE" newest 1.0.2 >/dev/null 2>&1
    repository changed newest --sign "$earlier" --release-key "$KEY" >out 2>&1 || { cat out; return 1; }
    for rpm in changed/rpm/*.rpm; do
        rpm -qp --qf '%{DSAHEADER:pgpsig}\n' "$rpm" 2>/dev/null | grep -qi "Key ID ${earlier: -16}\$" ||
            { echo "$rpm: $(rpm -qp --qf '%{DSAHEADER:pgpsig}' "$rpm" 2>/dev/null)"; return 1; }
    done
    # The lead of each RPM signed anew is the package's own, as file(1)
    # reads it: rpmsign --delsign writes this machine's architecture there
    # unless it is told the package's.
    command -v file >/dev/null || skip "file is not installed"
    for rpm in "$RELEASE"/codepages-*.rpm; do
        [ "$(file -b "$rpm")" = "$(file -b "changed/rpm/$(basename "$rpm")")" ] ||
            { echo "$(basename "$rpm"): $(file -b "$rpm"), signed anew $(file -b "changed/rpm/$(basename "$rpm")")"; return 1; }
    done
}
