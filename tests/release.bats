#!/usr/bin/env bats
# tools/release on a small project of the test's own, in a git repository
# that holds the script: a CMakeLists.txt with a version, and one workflow
# preset that packages a text file in a .zip. What it refuses, the record
# it writes, what --check says of a release as published and of one that
# was tampered with, and --sign. .ci/run makes and checks whole releases of
# the real project.

# The project, in a repository of its own, in $1.
make_repo() {
    mkdir -p "$1/tools"
    cp -r "$BATS_TEST_DIRNAME/../tools/release" "$BATS_TEST_DIRNAME/../tools/releasing" "$1/tools/"
    cat >"$1/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(codepages
    VERSION 9.8.7
    LANGUAGES NONE)
install(FILES notes.txt DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME test)
include(CPack)
CMAKE
    echo 'the packaged file' >"$1/notes.txt"
    # The project's packaging for distributions, of this version.
    mkdir -p "$1/packaging/rpm"
    cp -r "$BATS_TEST_DIRNAME/../packaging/debian" "$1/packaging/"
    sed -i '1s/^codepages ([^)]*)/codepages (9.8.7-1)/' "$1/packaging/debian/changelog"
    sed '1s/^codepages ([^)]*)/codepages (9.8.7)/' "$BATS_TEST_DIRNAME/../packaging/debian.changelog" \
        >"$1/packaging/debian.changelog"
    sed 's/^Version: .*/Version: 9.8.7/; /^%changelog$/,/^\*/s/ - [^ ]*$/ - 9.8.7-1/' \
        "$BATS_TEST_DIRNAME/../packaging/rpm/codepages.spec" >"$1/packaging/rpm/codepages.spec"
    cat >"$1/CMakePresets.json" <<'PRESETS'
{
  "version": 6,
  "configurePresets": [{"name": "notes", "binaryDir": "${sourceDir}/build/notes"}],
  "buildPresets": [{"name": "notes", "configurePreset": "notes"}],
  "packagePresets": [{"name": "notes", "configurePreset": "notes"}],
  "workflowPresets": [
    {"name": "notes", "steps": [
      {"type": "configure", "name": "notes"},
      {"type": "build", "name": "notes"},
      {"type": "package", "name": "notes"}]},
    {"name": "configure-only", "steps": [{"type": "configure", "name": "notes"}]}
  ]
}
PRESETS
    git -C "$1" init -q
    git -C "$1" add .
    git -C "$1" -c user.name=test -c user.email=test@example.invalid commit -qm release
}

# The repository, and its release, which most tests take as published and
# check: made once, as it takes seconds.
setup_file() {
    export GIT_CEILING_DIRECTORIES=$BATS_FILE_TMPDIR  # no repository around it counts
    command -v git >/dev/null || return 0
    make_repo "$BATS_FILE_TMPDIR/repo"
    "$BATS_FILE_TMPDIR/repo/tools/release" "$BATS_FILE_TMPDIR/dist" >"$BATS_FILE_TMPDIR/release.log" 2>&1 || true
}

setup() {
    command -v git >/dev/null || skip "git is not installed"
    export GIT_CEILING_DIRECTORIES=$BATS_TEST_TMPDIR
    cd "$BATS_TEST_TMPDIR"
    cp -r "$BATS_FILE_TMPDIR/repo" repo
}

teardown() {
    if [ -n "${GNUPGHOME-}" ]; then
        gpgconf --kill gpg-agent 2>/dev/null || true
        rm -rf "$GNUPGHOME"
    fi
}

# Skips a test that builds, where the build's tools are missing.
needs_build_tools() {
    local tool
    for tool in cmake fakeroot dpkg-query dpkg-source rpmbuild; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
}

# Runs "$@" with its standard output and error in out and its status in
# $status.
run_release() {
    status=0
    "$@" >out 2>&1 || status=$?
}

# Makes the release of the repository in ./dist, and checks that it worked.
release() {
    run_release repo/tools/release "$@" dist
    [ "$status" -eq 0 ] || { cat out; return 1; }
}

# A copy of the repository's release in ./dist.
published_release() {
    needs_build_tools
    [ -f "$BATS_FILE_TMPDIR/dist/SHA256SUMS" ] || { cat "$BATS_FILE_TMPDIR/release.log"; return 1; }
    cp -r "$BATS_FILE_TMPDIR/dist" dist
}

# Sets the sum that dist/SHA256SUMS gives for the file $1 to $2.
publish_sum() {
    sed -i "s/^[0-9a-f]*  $1\$/$2  $1/" dist/SHA256SUMS
    grep -qx "$2  $1" dist/SHA256SUMS
}

# A throwaway signing key, in a keyring of the test's own. The agent's
# socket lives in GNUPGHOME, whose path must be short.
make_key() {
    command -v gpg >/dev/null || skip "gpg is not installed"
    export GNUPGHOME
    GNUPGHOME=$(mktemp -d /tmp/gpg.XXXXXX)
    gpg --batch --pinentry-mode loopback --passphrase '' \
        --quick-generate-key 'Release Tester <tester@example.invalid>' ed25519 sign never 2>/dev/null
    key=$(gpg --batch --list-keys --with-colons tester@example.invalid | awk -F: '$1 == "fpr" { print $10; exit }')
    [ -n "$key" ]
}

@test "a work tree with uncommitted changes is refused, and no SHA256SUMS is written" {
    for change in modified staged; do
        git -C repo reset -q --hard
        echo '# changed' >>repo/CMakeLists.txt
        [ "$change" = modified ] || git -C repo add CMakeLists.txt
        status=0
        repo/tools/release dist >out 2>err || status=$?
        [ "$status" -ne 0 ] || { echo "$change: status 0"; return 1; }
        grep -q 'uncommitted changes' err || { echo "$change: $(cat err)"; return 1; }
        grep -q 'CMakeLists.txt' err
        [ ! -e dist ] || { echo "$change: made $(ls -R dist)"; return 1; }
    done
}

@test "a DIR that holds anything but an earlier release is refused and left alone" {
    mkdir dist
    echo mine >dist/notes.txt
    printf '%064d  codepages-9.8.7.tar.gz\n' 0 >dist/SHA256SUMS
    status=0
    repo/tools/release "$PWD/dist" >out 2>err || status=$?
    [ "$status" -ne 0 ]
    grep -q 'holds notes.txt' err || { cat err; return 1; }
    [ "$(cat dist/notes.txt)" = mine ]
    [ "$(cat dist/SHA256SUMS)" = "$(printf '%064d  codepages-9.8.7.tar.gz' 0)" ]
}

# started_release MARK: tools/release of the repository into ./dist, in
# the background, in a process group of its own, as $pid, with SIGINT at
# its default as at a terminal, its temporary folder ./tmp, and a cmake
# that makes the file MARK and then stands still, a minute at most, before
# it runs the real one: once MARK is there, the run is under way, with
# files in TMPDIR.
started_release() {
    mkdir -p tmp slow
    printf '#!/bin/sh\n: >"%s"\nsleep 60\nexec %s "$@"\n' "$1" "$(command -v cmake)" >slow/cmake
    chmod +x slow/cmake
    TMPDIR=$PWD/tmp PATH=$PWD/slow:$PATH setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die' -- \
        repo/tools/release dist >out 2>&1 &
    pid=$!
    local _
    for _ in $(seq 3000); do
        [ ! -e "$1" ] || break
        sleep 0.01
    done
    [ -e "$1" ] || { kill -KILL -- "-$pid"; cat out; return 1; }
    [ -n "$(ls -A tmp)" ] || { kill -KILL -- "-$pid"; echo "nothing in TMPDIR"; return 1; }
}

@test "Ctrl-C ends a release with one line and status 130, and nothing of it is left in TMPDIR" {
    needs_build_tools
    started_release "$PWD/interrupted"
    kill -INT -- "-$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" = 130 ] || { echo "status $status"; cat out; return 1; }
    [ "$(tail -n 1 out)" = "release: interrupted" ] || { cat out; return 1; }
    if grep -q Traceback out; then cat out; return 1; fi
    [ -z "$(ls -A tmp)" ] || { echo "left in TMPDIR: $(ls -A tmp)"; return 1; }
    [ ! -e dist/SHA256SUMS ]
}

@test "a release killed leaves its work folder, which the next run removes, and a run that replaces an earlier release says so" {
    needs_build_tools
    started_release "$PWD/killed"
    kill -KILL -- "-$pid"
    wait "$pid" || true
    left=$(ls -A tmp)
    TMPDIR=$PWD/tmp release
    grep -q "removing $PWD/tmp/$left, which a run that was killed left" out || { cat out; return 1; }
    [ -z "$(ls -A tmp)" ] || { echo "left in TMPDIR: $(ls -A tmp)"; return 1; }
    if grep -q 'replacing the earlier release' out; then cat out; return 1; fi
    TMPDIR=$PWD/tmp release
    grep -q "replacing the earlier release in $PWD/dist" out || { cat out; return 1; }
    [ -z "$(ls -A tmp)" ] || { echo "left in TMPDIR: $(ls -A tmp)"; return 1; }
}

@test "outside a git checkout it says so" {
    rm -rf repo/.git
    status=0
    repo/tools/release dist >out 2>err || status=$?
    [ "$status" -ne 0 ]
    grep -q 'not a git checkout' err || { cat err; return 1; }
    [ ! -e dist ]
}

@test "a release holds the tarball, each preset's package, the record of the build and the bill of materials, and SHA256SUMS lists them" {
    published_release
    (cd dist && ls) >files
    printf '%s\n' SHA256SUMS codepages-9.8.7-1.src.rpm codepages-9.8.7-test.zip codepages-9.8.7.buildinfo \
        codepages-9.8.7.cdx.json codepages-9.8.7.tar.gz codepages_9.8.7-1.debian.tar.xz codepages_9.8.7-1.dsc \
        codepages_9.8.7.orig.tar.gz | diff - files
    (cd dist && sha256sum -c --strict SHA256SUMS) >/dev/null
    [ "$(wc -l <dist/SHA256SUMS)" -eq 8 ]
    # The bill of materials lists every other file with its sum.
    for file in codepages-9.8.7-test.zip codepages-9.8.7.buildinfo codepages-9.8.7.tar.gz codepages-9.8.7-1.src.rpm \
        codepages_9.8.7-1.debian.tar.xz codepages_9.8.7-1.dsc codepages_9.8.7.orig.tar.gz; do
        grep -q "\"content\": \"$(sha256sum <"dist/$file" | cut -d ' ' -f 1)\"" dist/codepages-9.8.7.cdx.json ||
            { echo "$file"; cat dist/codepages-9.8.7.cdx.json; return 1; }
    done
    unzip -p dist/codepages-9.8.7-test.zip codepages-9.8.7-test/notes.txt | grep -qx 'the packaged file'

    # The record: deb822 fields, and the packages of what ran, with the
    # versions installed here, sorted.
    record=dist/codepages-9.8.7.buildinfo
    sed -n '1,/^Installed-Build-Depends:$/p' "$record" >fields
    # The machine's Debian release, where os-release names one: Debian
    # testing and unstable have no VERSION_ID, and the record no field.
    distro=$(. /etc/os-release && [ -n "${VERSION_ID-}" ] && echo "Build-Distro: $ID-$VERSION_ID" || true)
    diff - fields <<FIELDS
Format: 1.0
Source: codepages
Version: 9.8.7
Git-Commit: $(git -C repo rev-parse HEAD)
Source-Date-Epoch: $(git -C repo log -1 --format=%ct)
Build-Architecture: $(dpkg --print-architecture)
${distro:+$distro
}Installed-Build-Depends:
FIELDS
    sed -n '/^Installed-Build-Depends:$/,/^[^ ]/p' "$record" | sed '1d; /^[^ ]/d' >depends
    [ "$(wc -l <depends)" -gt 5 ]
    malformed=$(sed '$s/$/,/' depends | grep -v -E '^ [a-z0-9][a-z0-9+.-]*(:[a-z0-9]+)? \(= [^)]+\),$' || true)
    [ -z "$malformed" ] || { echo "not a package and its version: $malformed"; return 1; }
    LC_ALL=C sort -c depends
    # The packages of the programs that made the tarball and the .zip, and
    # what CMake needs to run, its modules among them.
    for package in cmake cmake-data fakeroot git gzip tar; do
        entry=" $package (= $(dpkg-query -W -f '${Version}' "$package"))"
        grep -qxF -e "$entry" -e "$entry," depends || { echo "no '$entry' in the record:"; cat depends; return 1; }
    done
    # The source package of each whose source has another name, as
    # dpkg-query names it: cmake-data's is cmake.
    sed -n '/^Installed-Build-Sources:$/,/^[^ ]/p' "$record" | sed '1d; /^[^ ]/d' >sources
    grep -qx ' cmake-data cmake' sources || { cat sources; return 1; }
    while read -r package source; do
        [ "$source" != "${package%:*}" ] && [ "$(dpkg-query -W -f '${source:Package}\n' "$package" | sort -u)" = "$source" ] ||
            { echo "$package: $source"; return 1; }
        grep -q "^ ${package} (= " depends || { echo "$package is not in Installed-Build-Depends"; return 1; }
    done <sources
}

@test "a release holds a Debian source package of the tarball and the packaging, and a source RPM of the RPM spec" {
    published_release
    # The orig tarball is the release's tarball, byte for byte; the .dsc
    # names both tarballs with their sums, as dpkg-source checks them.
    cmp dist/codepages-9.8.7.tar.gz dist/codepages_9.8.7.orig.tar.gz
    grep -qx 'Format: 3.0 (quilt)' dist/codepages_9.8.7-1.dsc
    grep -qx 'Version: 9.8.7-1' dist/codepages_9.8.7-1.dsc
    for file in codepages_9.8.7.orig.tar.gz codepages_9.8.7-1.debian.tar.xz; do
        grep -qx " $(sha256sum <"dist/$file" | cut -d ' ' -f 1) $(stat -c %s "dist/$file") $file" dist/codepages_9.8.7-1.dsc ||
            { echo "$file"; cat dist/codepages_9.8.7-1.dsc; return 1; }
    done
    # It unpacks into the tarball's source with debian/, a copy of
    # packaging/debian; every file of it root's.
    dpkg-source --no-check -x dist/codepages_9.8.7-1.dsc unpacked >/dev/null
    diff -r repo/packaging/debian unpacked/debian
    diff -r -x debian -x .git -x .pc repo unpacked
    [ -z "$(tar -tvJf dist/codepages_9.8.7-1.debian.tar.xz | awk '$2 != "0/0"')" ]
    # The source RPM holds the RPM spec and the tarball, as they are.
    [ "$(rpm -qpl dist/codepages-9.8.7-1.src.rpm 2>/dev/null)" = "$(printf '%s\n' codepages-9.8.7.tar.gz codepages.spec)" ]
    rpm2cpio dist/codepages-9.8.7-1.src.rpm | cpio -i --quiet --to-stdout codepages.spec | cmp - repo/packaging/rpm/codepages.spec
    rpm2cpio dist/codepages-9.8.7-1.src.rpm | cpio -i --quiet --to-stdout codepages-9.8.7.tar.gz | cmp - dist/codepages-9.8.7.tar.gz
}

@test "a commit whose changelogs have no entry for its version is refused, before anything is built" {
    needs_build_tools
    base=$(git -C repo rev-parse HEAD)
    # the file | how it goes wrong
    while IFS='|' read -r file change; do
        git -C repo reset -q --hard "$base"
        sed -i "$change" "repo/$file"
        git -C repo -c user.name=test -c user.email=test@example.invalid commit -qam "$file"
        run_release repo/tools/release dist
        [ "$status" -ne 0 ] || { echo "$file: status 0"; return 1; }
        grep -q "the changelogs are not of version 9.8.7: $file" out || { echo "$file:"; cat out; return 1; }
        [ ! -e dist ] || { echo "$file: made $(ls dist)"; return 1; }
    done <<'CASES'
packaging/debian/changelog|1s/9.8.7-1/9.8.6-1/
packaging/debian.changelog|1s/9.8.7/9.8.6/
packaging/rpm/codepages.spec|s/^Version: 9.8.7/Version: 9.8.6/
packaging/rpm/codepages.spec|s/ - 9.8.7-1$/ - 9.8.6-1/
CASES
}

@test "the caller's build settings do not reach the build" {
    needs_build_tools
    published_release
    mv dist published
    CMAKE_GENERATOR=no-such-generator CMAKE_BUILD_TYPE=Debug CXXFLAGS=-fno-such-flag release
    cmp published/SHA256SUMS dist/SHA256SUMS
}

@test "the record names no path" {
    published_release
    status=0
    grep / dist/codepages-9.8.7.buildinfo || status=$?
    [ "$status" -eq 1 ]
}

@test "--check rebuilds a release as published from its tarball, without git, and says each package is the same" {
    published_release
    tar -xzf dist/codepages-9.8.7.tar.gz
    # A git that fails: the check must not need one.
    mkdir bin && printf '#!/bin/sh\necho "git was run: $*" >&2\nexit 1\n' >bin/git && chmod +x bin/git
    PATH=$PWD/bin:$PATH run_release codepages-9.8.7/tools/release --check dist
    [ "$status" -eq 0 ] || { cat out; return 1; }
    ! grep -q 'git was run' out
    grep -qx 'check: codepages-9.8.7.tar.gz: matches SHA256SUMS' out
    grep -qx 'check: codepages-9.8.7.buildinfo: matches SHA256SUMS' out
    grep -qx 'check: codepages-9.8.7-test.zip: same' out || { cat out; return 1; }
    grep -qx 'check: codepages-9.8.7.cdx.json: same' out || { cat out; return 1; }
    grep -qx 'check: toolchain: every recorded package is installed here at its recorded version' out
    grep -qx 'check: every package listed in SHA256SUMS rebuilt to its published sum' out
    # It wrote nothing into the published folder.
    [ "$(ls dist | wc -l)" -eq 9 ]
}

@test "--check of a release made before the source packages came checks what it holds, and says what its tarball cannot make" {
    published_release
    # Its tarball as one made then: with no packaging of the source
    # packages. Nor does SHA256SUMS list them, or a bill of materials.
    mkdir old
    tar -xzf dist/codepages-9.8.7.tar.gz -C old
    rm -r old/codepages-9.8.7/packaging/debian old/codepages-9.8.7/packaging/rpm
    tar -czf dist/codepages-9.8.7.tar.gz -C old codepages-9.8.7
    rm dist/codepages_9.8.7* dist/codepages-9.8.7-1.src.rpm dist/codepages-9.8.7.cdx.json
    sed -i -E '/  codepages(_9\.8\.7.*|-9\.8\.7-1\.src\.rpm|-9\.8\.7\.cdx\.json)$/d' dist/SHA256SUMS
    publish_sum codepages-9.8.7.tar.gz "$(sha256sum <dist/codepages-9.8.7.tar.gz | cut -d ' ' -f 1)"
    run_release repo/tools/release --check dist
    [ "$status" -eq 0 ] || { cat out; return 1; }
    ! grep -q Traceback out || { cat out; return 1; }
    grep -qx 'check: codepages-9.8.7.tar.gz holds no packaging/debian: no Debian source package is made from it' out
    grep -qx 'check: codepages-9.8.7.tar.gz holds no packaging/rpm/codepages.spec: no source RPM is made from it' out
    grep -qx 'check: codepages-9.8.7-test.zip: same' out || { cat out; return 1; }
    grep -qx 'check: every package listed in SHA256SUMS rebuilt to its published sum' out
}

@test "--check fails, naming the file, where a published sum is not what the tarball builds" {
    published_release
    publish_sum codepages-9.8.7-test.zip "$(printf '%064d' 7)"
    run_release repo/tools/release --check dist
    [ "$status" -ne 0 ] || { cat out; return 1; }
    grep -q "^check: codepages-9.8.7-test.zip: DIFFERS: published 0\{63\}7, rebuilt [0-9a-f]\{64\}\$" out || { cat out; return 1; }
    grep -q 'does NOT rebuild to its published sums' out

    # A published file that the tarball does not make at all.
    sha256sum dist/codepages-9.8.7-test.zip | sed 's/  .*/  codepages-9.8.7-extra.zip/' >>dist/SHA256SUMS
    run_release repo/tools/release --check dist
    [ "$status" -ne 0 ]
    grep -q '^check: codepages-9.8.7-extra.zip: NOT REBUILT' out || { cat out; return 1; }
}

@test "--check refuses a tarball or record that does not match SHA256SUMS, and builds nothing" {
    published_release
    cp -r dist published
    for file in codepages-9.8.7.tar.gz codepages-9.8.7.buildinfo; do
        rm -rf dist && cp -r published dist
        echo >>"dist/$file"
        run_release repo/tools/release --check dist
        [ "$status" -ne 0 ] || { echo "$file: status 0"; return 1; }
        grep -qx "check: $file does not match SHA256SUMS; nothing was built" out || { cat out; return 1; }
        ! grep -q rebuilding out
    done
}

@test "--check refuses a SHA256SUMS whose names are not plain file names" {
    published_release
    for name in ../codepages-9.8.7.tar.gz /etc/passwd 'a b' .hidden; do
        cp dist/SHA256SUMS sums
        printf '%064d  %s\n' 0 "$name" >>dist/SHA256SUMS
        run_release repo/tools/release --check dist
        mv sums dist/SHA256SUMS
        [ "$status" -ne 0 ] || { echo "$name: status 0"; return 1; }
        grep -q 'is not a SHA-256 and a file name' out || { echo "$name:"; cat out; return 1; }
    done
}

@test "--check names each recorded package that is missing here or installed at another version, and each used here that is not recorded" {
    published_release
    record=dist/codepages-9.8.7.buildinfo
    sed -i '/^ cmake (= [^)]*),$/d; s/^ fakeroot (= [^)]*),$/ fakeroot (= 0.1-recorded),/
        s/^Installed-Build-Depends:$/&\n no-such-package-here (= 1.0),/' "$record"
    grep -q '^ fakeroot (= 0.1-recorded),$' "$record"
    publish_sum codepages-9.8.7.buildinfo "$(sha256sum <"$record" | cut -d ' ' -f 1)"
    run_release repo/tools/release --check dist
    # The packages still come out the same; the bill of materials, made
    # from the record, does not.
    grep -qx 'check: codepages-9.8.7-test.zip: same' out || { cat out; return 1; }
    grep -q '^check: codepages-9.8.7.cdx.json: DIFFERS: ' out || { cat out; return 1; }
    [ "$status" -ne 0 ]
    grep -qx "check: toolchain: fakeroot 0.1-recorded is recorded, $(dpkg-query -W -f '${Version}' fakeroot) is installed here" out ||
        { cat out; return 1; }
    grep -qx 'check: toolchain: no-such-package-here 1.0 is recorded, and not installed here' out
    grep -q 'may come out different' out
    grep -qx "check: toolchain: cmake $(dpkg-query -W -f '${Version}' cmake) was used here, and is not in the record" out
}

@test "--sign signs SHA256SUMS, the tarball and the .dsc; the source packages carry the tarball's signature and the key; the rest is as without it" {
    make_key
    published_release
    mv dist unsigned
    release --sign "$key"
    (cd dist && ls) >files
    printf '%s\n' SHA256SUMS SHA256SUMS.asc codepages-9.8.7-1.src.rpm codepages-9.8.7-test.zip \
        codepages-9.8.7.buildinfo codepages-9.8.7.cdx.json codepages-9.8.7.tar.gz codepages-9.8.7.tar.gz.asc \
        codepages_9.8.7-1.debian.tar.xz codepages_9.8.7-1.dsc codepages_9.8.7-1.dsc.asc codepages_9.8.7.orig.tar.gz \
        codepages_9.8.7.orig.tar.gz.asc |
        diff - files
    head -n 1 dist/SHA256SUMS.asc | grep -qx -- '-----BEGIN PGP SIGNATURE-----'
    gpg --batch --verify dist/SHA256SUMS.asc dist/SHA256SUMS 2>/dev/null
    gpg --batch --verify dist/codepages-9.8.7.tar.gz.asc dist/codepages-9.8.7.tar.gz 2>/dev/null
    gpg --batch --verify dist/codepages_9.8.7-1.dsc.asc dist/codepages_9.8.7-1.dsc 2>/dev/null
    # The orig tarball's signature is the tarball's, listed in SHA256SUMS
    # and in the .dsc; the Debian source package and the source RPM carry
    # the key that made it, and nothing else differs from the unsigned.
    cmp dist/codepages-9.8.7.tar.gz.asc dist/codepages_9.8.7.orig.tar.gz.asc
    grep -q ' codepages_9.8.7.orig.tar.gz.asc$' dist/SHA256SUMS
    grep -q "^ $(sha256sum <dist/codepages_9.8.7.orig.tar.gz.asc | cut -d ' ' -f 1) [0-9]* codepages_9.8.7.orig.tar.gz.asc\$" \
        dist/codepages_9.8.7-1.dsc || { cat dist/codepages_9.8.7-1.dsc; return 1; }
    tar -xJOf dist/codepages_9.8.7-1.debian.tar.xz debian/upstream/signing-key.asc >key.asc
    gpg --batch --show-keys --with-colons key.asc | grep -q "^fpr:::::::::$key:"
    tar -xJOf dist/codepages_9.8.7-1.debian.tar.xz debian/watch | grep -q '^opts=pgpsigurlmangle=s/\$/\.asc/ https://'
    rpm -qpl dist/codepages-9.8.7-1.src.rpm 2>/dev/null | sort >srpm-files
    printf '%s\n' codepages-9.8.7.tar.gz codepages-9.8.7.tar.gz.asc codepages-signing-key.gpg codepages.spec | diff - srpm-files
    signed_parts=' (codepages_9.8.7-1.dsc|codepages_9.8.7-1.debian.tar.xz|codepages-9.8.7-1.src.rpm|codepages-9.8.7.cdx.json|codepages_9.8.7.orig.tar.gz.asc)$'
    diff <(grep -Ev "$signed_parts" unsigned/SHA256SUMS) <(grep -Ev "$signed_parts" dist/SHA256SUMS)

    # The signatures are dated alike, at the commit or the key's making:
    # the same key signs the same release the same way, made again.
    mv dist first
    release --sign "$key"
    for file in first/*; do
        cmp "$file" "dist/$(basename "$file")"
    done

    # The check says who signed it, verifies the tarball's signature with
    # the key that the source package carries, and rebuilds the source
    # packages as signed.
    run_release repo/tools/release --check dist
    [ "$status" -eq 0 ] || { cat out; return 1; }
    grep -qx "check: SHA256SUMS.asc: good signature by Release Tester <tester@example.invalid>, key $key" out || { cat out; return 1; }
    grep -qx "check: codepages_9.8.7.orig.tar.gz.asc: good signature by Release Tester <tester@example.invalid>, key $key, the key the source package carries" out
    for name in codepages_9.8.7-1.dsc codepages_9.8.7-1.debian.tar.xz codepages-9.8.7-1.src.rpm codepages_9.8.7.orig.tar.gz.asc; do
        grep -qx "check: $name: same" out || { cat out; return 1; }
    done

    # A release made again in the same DIR replaces the signed one.
    release
    [ ! -e dist/SHA256SUMS.asc ]
}

@test "--check refuses a source package whose orig tarball's signature the key it carries did not make" {
    needs_build_tools
    make_key
    release --sign "$key"
    # Another key's signature of the tarball, listed in SHA256SUMS as if it
    # were the release's.
    gpg --batch --pinentry-mode loopback --passphrase '' --quick-generate-key 'Other <other@example.invalid>' ed25519 sign never 2>/dev/null
    gpg --batch --yes --local-user other@example.invalid --armor --detach-sign --output dist/codepages_9.8.7.orig.tar.gz.asc \
        dist/codepages-9.8.7.tar.gz
    publish_sum codepages_9.8.7.orig.tar.gz.asc "$(sha256sum <dist/codepages_9.8.7.orig.tar.gz.asc | cut -d ' ' -f 1)"
    rm dist/SHA256SUMS.asc
    run_release repo/tools/release --check dist
    [ "$status" -ne 0 ] || { cat out; return 1; }
    grep -q 'check: codepages_9.8.7.orig.tar.gz.asc: NOT a good signature of codepages-9.8.7.tar.gz by the key the source package carries' out ||
        { cat out; return 1; }
    ! grep -q '^check: deb\|^check: notes' out
}

@test "--sign refuses a key that names several, naming them, and a release dated after the present time, before it builds anything" {
    make_key
    gpg --batch --pinentry-mode loopback --passphrase '' --quick-generate-key 'Release Tester Two <tester2@example.invalid>' ed25519 sign never 2>/dev/null
    run_release repo/tools/release --sign 'Release Tester' dist
    [ "$status" -ne 0 ]
    grep -q "Release Tester names 2 keys, $key, [0-9A-F]\{40\}; name one" out || { cat out; return 1; }
    [ ! -e dist ]
    SOURCE_DATE_EPOCH=$(($(date +%s) + 3600)) run_release repo/tools/release --sign "$key" dist
    [ "$status" -ne 0 ]
    grep -q 'the release is dated .*, after the present time' out || { cat out; return 1; }
    [ ! -e dist ]
}

@test "--check refuses a bad signature, and reports one whose key it lacks" {
    needs_build_tools
    make_key
    release --sign "$key"
    cp -r dist published

    # SHA256SUMS changed after it was signed.
    publish_sum codepages-9.8.7-test.zip "$(printf '%064d' 7)"
    run_release repo/tools/release --check dist
    [ "$status" -ne 0 ]
    grep -q 'check: SHA256SUMS.asc: BAD signature' out || { cat out; return 1; }
    ! grep -q rebuilding out

    # A keyring without the key: the signer cannot be told, and the rest is checked.
    rm -rf dist && cp -r published dist
    empty=$(mktemp -d /tmp/gpg.XXXXXX)
    GNUPGHOME=$empty run_release repo/tools/release --check dist
    GNUPGHOME=$empty gpgconf --kill gpg-agent 2>/dev/null || true
    rm -rf "$empty"
    [ "$status" -eq 0 ] || { cat out; return 1; }
    grep -q "check: SHA256SUMS.asc: made with key [0-9A-F]*${key: -16}, which is not in the keyring: signer NOT verified" out || { cat out; return 1; }
}

@test "--sign refuses, before it builds anything, a key that is unknown or has no secret part" {
    make_key
    run_release repo/tools/release --sign no-such-key@example.invalid dist
    [ "$status" -ne 0 ]
    grep -q 'no key no-such-key@example.invalid in the keyring' out || { cat out; return 1; }
    [ ! -e dist ]

    public=$(mktemp -d /tmp/gpg.XXXXXX)
    gpg --batch --export "$key" | GNUPGHOME=$public gpg --batch --import 2>/dev/null
    GNUPGHOME=$public run_release repo/tools/release --sign "$key" dist
    GNUPGHOME=$public gpgconf --kill gpg-agent 2>/dev/null || true
    rm -rf "$public"
    [ "$status" -ne 0 ]
    grep -q "holds only the public part of $key" out || { cat out; return 1; }
    [ ! -e dist ]
}

@test "a pinned sysroot that cannot be had stops the release, and the check, before anything is built" {
    needs_build_tools
    command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
    # A .deb of the test's own, pinned by the project, in a folder that
    # stands for the Debian archive; the sysroots in a cache of the test's.
    mkdir -p package/DEBIAN debs empty repo/packaging
    printf 'Package: libfake\nVersion: 1.0\nArchitecture: amd64\nMaintainer: test <test@example.invalid>\nDescription: test\n' \
        >package/DEBIAN/control
    dpkg-deb --root-owner-group --build package debs/libfake_1.0_amd64.deb >/dev/null
    export XDG_CACHE_HOME=$PWD/cache CODEPAGES_SYSROOT_FROM=$PWD/debs
    pin_and_commit() {
        echo "amd64 bullseye libfake 1.0 $1" >repo/packaging/sysroot.lock
        git -C repo add packaging
        git -C repo -c user.name=test -c user.email=test@example.invalid commit -qm "pin $1"
    }

    pin_and_commit "$(printf '%064d' 1)"
    run_release repo/tools/release dist
    [ "$status" -ne 0 ]
    grep -qx "release: libfake_1.0_amd64.deb from $PWD/debs has SHA-256 [0-9a-f]\{64\}, not the pinned 0\{63\}1; refused; nothing was built" out ||
        { cat out; return 1; }
    [ "$(grep -c '^release: notes$' out)" = 0 ]
    [ ! -e dist ]

    # Pinned right, the release is made. A check that cannot have the
    # sysroot, here from a folder without the .deb, refuses before it builds.
    pin_and_commit "$(sha256sum <debs/libfake_1.0_amd64.deb | cut -d ' ' -f 1)"
    release
    rm -rf cache
    CODEPAGES_SYSROOT_FROM=$PWD/empty run_release repo/tools/release --check dist
    [ "$status" -ne 0 ]
    grep -qx "check: libfake_1.0_amd64.deb is not in $PWD/empty; nothing was built" out || { cat out; return 1; }
    [ "$(grep -c '^check: notes$' out)" = 0 ]
    # With the sysroot at hand, the check passes.
    run_release repo/tools/release --check dist
    [ "$status" -eq 0 ] || { cat out; return 1; }
}
