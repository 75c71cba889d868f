#!/usr/bin/env bats
# README's set-up blocks for Linux, run as written, but for the project's
# site, which a server on loopback stands in for, in each clean Debian
# system that README_ROOTS names (folders that debootstrap --variant=minbase
# made, with the Debian archive in their apt sources; each case works in a
# copy): the apt block installs codepages from the package repository that
# tools/repository makes of the release in DIST, and leaves apt working; it
# stops at once, with a message, where the repository cannot be read, and
# leaves apt's sources as they were; the tarball block puts the program in
# a plain user's ~/.local/bin, which the user's next login finds.

load helpers
load repository_setup

setup_file() {
    repository_setup
    [ -n "${DIST-}" ] || return 0
    # The site: the repository and the releases, signed with KEY, as
    # tools/repository and tools/releases-page make them.
    local site=$WORK/served/codepages
    mkdir -p "$site/releases"
    cp -r "$RELEASE" "$site/releases/1.0.0"
    local signed
    for signed in "$site"/releases/1.0.0/codepages-1.0.0.tar.gz "$site"/releases/1.0.0/codepages_1.0.0-1.dsc \
        "$site"/releases/1.0.0/codepages_1.0.0.orig.tar.gz; do
        [ ! -e "$signed.asc" ] || gpg --batch --yes --local-user "$KEY" --armor --detach-sign --output "$signed.asc" "$signed"
    done
    sign_release "$site/releases/1.0.0" "$KEY"
    gpg --batch --armor --export-options export-minimal --export "$KEY" >"$site/releases/codepages.asc"
    "$BATS_TEST_DIRNAME/../tools/releases-page" "$site/releases" >"$WORK/page.log" 2>&1 || return 0
    "$BATS_TEST_DIRNAME/../tools/repository" "$site/repository" "$RELEASE" --sign "$KEY" \
        --url "http://127.0.0.1:$PORT/codepages/repository" >"$WORK/site.log" 2>&1 || return 0
    # The same repository signed with another key, whose key is not the one
    # it serves.
    "$BATS_TEST_DIRNAME/../tools/repository" "$WORK/served/other-key/repository" "$RELEASE" --sign "$OTHER" \
        --release-key "$KEY" --url "http://127.0.0.1:$PORT/other-key/repository" >"$WORK/other.log" 2>&1 || return 0
    cp "$site/repository/codepages.pgp" "$site/repository/codepages.asc" "$WORK/served/other-key/repository/"
    # A site that serves the key and no repository.
    mkdir -p "$WORK/served/key-only/repository"
    cp "$site/repository/codepages.pgp" "$site/repository/codepages.asc" "$WORK/served/key-only/repository/"
}

setup() {
    [ -n "${DIST-}" ] || skip "no release given (DIST)"
    [ -n "${README_ROOTS-}" ] || skip "no clean Debian root given (README_ROOTS)"
    [ "$(id -u)" = 0 ] || skip "chroot needs root"
    [ -s "$WORK/served/codepages/releases/index.html" ] || { cat "$WORK/page.log"; return 1; }
    [ -s "$WORK/served/codepages/repository/deb/dists/stable/InRelease" ] || { cat "$WORK/site.log"; return 1; }
    cd "$BATS_TEST_TMPDIR" || return 1
}

# readme_block TEXT [SITE]: the block of README.md that holds the line TEXT,
# with SITE, a folder of the server (codepages by default), in place of the
# project's site.
readme_block() {
    awk -v text="$1" '/^ *```/ { if (on && found) exit; on = !on; block = ""; next }
        on { block = block $0 "\n"; if (index($0, text)) found = 1 }
        END { if (found) printf "%s", block }' "$BATS_TEST_DIRNAME/../README.md" |
        sed "s/^  //; s|$(homepage)|http://127.0.0.1:$PORT/${2:-codepages}|g"
}

# fresh ROOT: a copy of the clean root ROOT, as $root, named in $debian.
fresh() {
    root=$BATS_TEST_TMPDIR/root
    rm -rf "$root" && cp -a "$1" "$root"
    debian=$(. "$root/etc/os-release" && echo "Debian $VERSION_ID")
}

# apt_works: apt-get update in $root ends with 0 and says nothing of a
# warning or an error.
apt_works() {
    in_root "$root" 'apt-get update' >update 2>&1 || { echo "$debian: apt-get update failed:"; cat update; return 1; }
    if grep -E '^(W|E|Warning|Error): ' update; then echo "$debian: apt-get update complains"; return 1; fi
}

# no_key_left: no file of codepages in $root's /usr/share/keyrings, nor
# in /etc/pki/rpm-gpg, dnf's.
no_key_left() {
    local folder left
    for folder in "$root/usr/share/keyrings" "$root/etc/pki/rpm-gpg"; do
        [ -d "$folder" ] || continue
        left=$(find "$folder" -name '*codepages*' 2>&1) || true
        [ -z "$left" ] || { echo "$debian: left: $left"; return 1; }
    done
}

@test "README's apt block, as written, in a clean Debian 12 and 13, installs codepages from the repository, and apt goes on working; its uninstall block leaves nothing of codepages" {
    readme_block /etc/apt/sources.list.d/codepages.sources >block
    grep -q "^sh -e <<'SETUP'$" block || { cat block; return 1; }
    readme_block 'apt-get purge' >remove
    grep -q "^sh -e <<'REMOVE'$" remove || { cat remove; return 1; }
    for clean in $README_ROOTS; do
        fresh "$clean"
        in_root "$root" "$(cat block)" >ran 2>&1 || { echo "$debian: the block failed:"; cat ran; return 1; }
        [ "$(in_root "$root" "dpkg-query -W -f '\${Version} \${Status}' codepages")" = "1.0.0 install ok installed" ] ||
            { echo "$debian:"; cat ran; return 1; }
        in_root "$root" 'dpkg -S /usr/share/keyrings/codepages-archive-keyring.pgp' | grep -q '^codepages-archive-keyring:'
        run_program chroot "$root" codepages
        assert_report 1252-437 || { echo "$debian"; return 1; }
        apt_works
        echo "# $debian: the block installed codepages 1.0.0, which answers $(cat out); apt-get update then says nothing amiss" >&3
        # The uninstall block takes it all away again: the packages, their
        # files and their entries in dpkg's database, the sources entry and
        # the key; apt-get update then reads nothing of codepages.
        grep -q '^Package: codepages$' "$root/var/lib/dpkg/status"
        in_root "$root" "$(cat remove)" >removed 2>&1 || { echo "$debian: the uninstall block failed:"; cat removed; return 1; }
        left=$(grep -rl codepages "$root/etc/apt" "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/info" 2>&1) || true
        [ -z "$left" ] || { echo "$debian: left: $left"; return 1; }
        [ ! -e "$root/usr/bin/codepages" ]
        no_key_left
        apt_works
        if grep -F "127.0.0.1:$PORT" update; then echo "$debian: apt-get update still reads the repository"; return 1; fi
        echo "# $debian: the uninstall block left nothing of codepages; apt-get update reads $(grep -c '^Get:\|^Hit:' update) lists, none of them codepages'" >&3
    done
}

@test "where the repository cannot be read, README's apt block stops at once, saying so, and apt's sources are as they were" {
    # where the site stands | what the block's last words say
    while IFS='|' read -r site said; do
        readme_block /etc/apt/sources.list.d/codepages.sources "$site" >block
        for clean in $README_ROOTS; do
            fresh "$clean"
            (cd "$root/etc/apt" && find . -type f | sort | xargs sha256sum) >sources-before
            status=0
            in_root "$root" "$(cat block)" >ran 2>&1 || status=$?
            [ "$status" -ne 0 ] || { echo "$debian, $site: the block ended with 0"; cat ran; return 1; }
            tail -n 3 ran | grep -qF "$said" || { echo "$debian, $site:"; cat ran; return 1; }
            (cd "$root/etc/apt" && find . -type f | sort | xargs sha256sum) | diff sources-before - ||
                { echo "$debian, $site: apt's sources changed"; return 1; }
            ! in_root "$root" 'dpkg -s codepages' >/dev/null 2>&1 || { echo "$debian, $site: codepages installed"; return 1; }
            no_key_left
            apt_works
            echo "# $debian, $site: $(tail -n 1 ran)" >&3
        done
    done <<'CASES'
nowhere|curl: (22) The requested URL returned error: 404
other-key|codepages' repository could not be read; its entry and key are taken out of apt's sources again
key-only|codepages' repository could not be read; its entry and key are taken out of apt's sources again
CASES
}

@test "where the repository cannot be read, README's dnf block stops, saying so, and takes its .repo file and the key away, though Debian's dnf.conf passes over such a repository" {
    # where the site stands | what the block's last words say
    cases="nowhere|curl: (22) The requested URL returned error: 404
other-key|codepages' repository could not be read; its .repo file and key are taken away again
key-only|codepages' repository could not be read; its .repo file and key are taken away again"
    for clean in $README_ROOTS; do
        fresh "$clean"
        # Debian's dnf, its dnf.conf as the package has it, and the folders
        # that Fedora's packages make.
        in_root "$root" 'apt-get update && apt-get install -y --no-install-recommends dnf curl ca-certificates &&
            mkdir -p /etc/yum.repos.d /etc/pki/rpm-gpg' >prepared 2>&1 || { cat prepared; return 1; }
        grep -qx 'skip_if_unavailable=True' "$root/etc/dnf/dnf.conf" || { echo "$debian:"; cat "$root/etc/dnf/dnf.conf"; return 1; }
        while IFS='|' read -r site said; do
            readme_block /etc/yum.repos.d/codepages.repo "$site" >block
            grep -q "^sh -e <<'SETUP'$" block || { cat block; return 1; }
            status=0
            in_root "$root" "$(cat block)" >ran 2>&1 || status=$?
            [ "$status" -ne 0 ] || { echo "$debian, $site: the block ended with 0"; cat ran; return 1; }
            tail -n 3 ran | grep -qF "$said" || { echo "$debian, $site:"; cat ran; return 1; }
            [ -z "$(ls -A "$root/etc/yum.repos.d")" ] || { echo "$debian, $site: left $(ls -A "$root/etc/yum.repos.d")"; return 1; }
            no_key_left
            echo "# $debian's dnf, $site: $(tail -n 1 ran)" >&3
        done <<<"$cases"
    done
}

@test "README's tarball block, as a plain user, puts codepages in ~/.local/bin, which the user's next login finds" {
    readme_block 'tarball=codepages-$version-linux-x86_64.tar.gz' >block
    # shellcheck disable=SC2088 # the block's own words
    grep -q '~/.local' block || { cat block; return 1; }
    for clean in $README_ROOTS; do
        fresh "$clean"
        # What the block needs: curl, and a user.
        in_root "$root" 'apt-get update && apt-get install -y curl ca-certificates && useradd --create-home someone' >prepared 2>&1 ||
            { cat prepared; return 1; }
        cp block "$root/tmp/block"
        in_root "$root" 'runuser -u someone -- sh -c "cd && sh /tmp/block"' >ran 2>&1 || { echo "$debian:"; cat ran; return 1; }
        [ -x "$root/home/someone/.local/bin/codepages" ] || { echo "$debian:"; cat ran; return 1; }
        [ -f "$root/home/someone/.local/share/man/man1/codepages.1.gz" ]
        # A login shell finds it on PATH.
        found=$(in_root "$root" 'runuser -l someone -c "command -v codepages"')
        [ "$found" = /home/someone/.local/bin/codepages ] || { echo "$debian: a login finds '$found'"; return 1; }
        [ -z "$(find "$root/tmp" -mindepth 1 ! -name block)" ] || { echo "$debian: left in /tmp: $(ls -A "$root/tmp")"; return 1; }
        echo "# $debian: $(tail -n 1 ran); a login finds it as $found" >&3
    done
}
