# Shared by the tests of the package repository that tools/repository
# makes of the release in DIST: repository.bats, which reads it with apt
# and dnf, and repository_tool.bats, which tries the tool itself.
#
# The repository is signed with a throwaway Ed25519 key, which also signs
# the releases; a newer release, version 1.0.1, is made of the first's
# packages under the newer version. A web server on loopback (python3 -m
# http.server) serves the file's folder, whose address the repositories
# name.

# repository_setup: in $WORK, the file's own folder, a keyring with two
# throwaway Ed25519 keys, KEY and OTHER, the web server, the release in
# DIST signed with KEY as RELEASE, the repository REPO of it, served as
# repo, and a newer release, NEWER.
repository_setup() {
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
    export PORT URL
    PORT=$(port_of "$WORK/server.log")
    URL=http://127.0.0.1:$PORT/repo
    # The release as the publisher signs it, with the repository's key.
    export RELEASE=$WORK/release
    cp -r "$DIST" "$RELEASE" && sign_release "$RELEASE" "$KEY"
    repository "$REPO" "$RELEASE" >"$WORK/first.log" 2>&1 || return 0
    newer_release "$RELEASE" "$NEWER" 1.0.1 >"$WORK/newer.log" 2>&1 || return 0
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
    sign_sums "$1" "$2"
}

# sign_sums FOLDER KEY: SHA256SUMS of the release in FOLDER signed with KEY
# as it stands.
sign_sums() {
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

# homepage: the project's site, as CMakeLists.txt names it (HOMEPAGE_URL).
homepage() {
    sed -n 's/^ *HOMEPAGE_URL "\(.*\)"$/\1/p' "$BATS_TEST_DIRNAME/../CMakeLists.txt"
}

# readme_file PATH NAME: the file that README.md writes to PATH, with the
# served repository NAME in place of the site's repository.
readme_file() {
    awk -v start="cat >$1 <<'END'" '$0 == start { on = 1; next } on && /^END$/ { exit } on' \
        "$BATS_TEST_DIRNAME/../README.md" | sed "s|$(homepage)/repository/|http://127.0.0.1:$PORT/$2/|"
}

# A listing of every file below the folder $1, with its size, time and
# mode, to tell that it did not change.
snapshot() {
    (cd "$1" && find . -printf '%p %y %s %T@ %m\n' | sort)
}

# Fails unless the folder that holds REPO-like folder $1 holds nothing
# but what $2 lists (folder names), and no work folder of a run: the cache
# that runs keep beside it, of apt-ftparchive's, is no matter.
nothing_beside() {
    local left
    left=$(ls -A "$(dirname "$1")" | grep -vxF -f <(printf '%s\n' $2) | grep -vx '\..*\.apt-ftparchive-cache' || true)
    [ -z "$left" ] || { echo "left beside $(basename "$1"): $left"; return 1; }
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


# signed_at KEYRING FILE [SIGNED]: when the signature in FILE (inline, or
# of SIGNED) that a key of KEYRING made was made, in seconds, as gpgv's
# VALIDSIG line gives it.
signed_at() {
    local keyring=$1
    shift
    gpgv --status-fd 1 --keyring "$keyring" "$@" 2>/dev/null | awk '$2 == "VALIDSIG" { print $5 }'
}
