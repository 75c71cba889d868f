#!/usr/bin/env bats
# The package repository that tools/repository makes of the release in
# DIST, tried with the real clients against a web server on loopback: apt
# in each clean Debian root that APT_ROOTS names (folders that debootstrap
# --variant=minbase made, which this file changes), and dnf on this
# machine, into an install root of the test's own. Copies of the
# repository that were changed after signing, and one signed with another
# key, must be refused, with nothing installed from them; a renewal of the
# key must reach users and keep them updating; so must the documented
# upload at each of its steps. repository_tool.bats tries the tool itself.

load helpers
load repository_setup

setup_file() {
    repository_setup
    [ -s "$REPO/deb/dists/stable/InRelease" ] || return 0
    # Each root's sources of the Debian archive, which use_repository
    # replaces with the repository's, kept for with_archive.
    local root
    for root in ${APT_ROOTS-}; do
        cat "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*.sources 2>/dev/null >"$WORK/archive.$(basename "$root")" || true
    done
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
    grep -qxF "curl -fsSL -o $keyring $(homepage)/repository/codepages.pgp" "$BATS_TEST_DIRNAME/../README.md" ||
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

# upload STEP [NAME]: the upload that doc/releasing.md gives, its step STEP
# (1, 2 or 3) alone, from ./newer-repo to the served folder NAME (upload by
# default).
upload() {
    awk '/^```/ { block = !block; next } block && /^rsync .* REPO\/ HOST:PATH\/$/' "$BATS_TEST_DIRNAME/../doc/releasing.md" |
        sed -n "$1p" | sed "s|REPO/ HOST:PATH/\$|$PWD/newer-repo/ $WORK/served/${2:-upload}/|" >step
    [ -s step ] || { echo "doc/releasing.md: no step $1 of the upload"; return 1; }
    sh step
}

# dnf_in [--repository NAME] ARGS...: this machine's dnf, for the served
# repository NAME (repo by default), into an install root of the test's own,
# with the .repo file that README.md gives, the served repository's key its
# gpgkey (or the key that DNF_KEY names), and no plugin but download
# (dnf-plugins-core); it answers yes to what it asks, or what DNF_ANSWER
# says (--assumeno: no). A repository that cannot be read fails, as
# Debian's dnf would otherwise skip it.
dnf_in() {
    local name=repo
    [ "$1" != --repository ] || { name=$2; shift 2; }
    mkdir -p dnf/root dnf/repos dnf/cache
    printf '[main]\nskip_if_unavailable=False\nreposdir=%s\ncachedir=%s\n' "$PWD/dnf/repos" "$PWD/dnf/cache" >dnf/dnf.conf
    readme_file /etc/yum.repos.d/codepages.repo "$name" |
        sed "s|^gpgkey=.*|gpgkey=${DNF_KEY:-http://127.0.0.1:$PORT/repo/codepages.asc}|" >dnf/repos/codepages.repo
    grep -q '^repo_gpgcheck=1$' dnf/repos/codepages.repo || { echo "README.md: no codepages.repo"; return 1; }
    dnf --config "$PWD/dnf/dnf.conf" --installroot "$PWD/dnf/root" --releasever 40 \
        --disableplugin='*' --enableplugin=download "${DNF_ANSWER:--y}" "$@"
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

# start_held_server: tests/held-server, serving $WORK/served on the port
# $held_port, whose requests for repodata/ wait until ./release exists.
start_held_server() {
    rm -f release
    "$BATS_TEST_DIRNAME/held-server" "$WORK/served" "$PWD/release" >held.log 2>&1 3>&- 4>&- &
    held_port=$(port_of held.log)
}

@test "a dnf client that read repomd.xml just before an addition completes its makecache after it, where REPO is served, and through each step of the upload" {
    command -v dnf >/dev/null || skip "dnf is not installed"
    command -v rsync >/dev/null || skip "rsync is not installed"
    start_held_server
    cp -a "$REPO" newer-repo
    repository newer-repo "$NEWER" >out 2>&1 || { cat out; return 1; }
    for how in served "upload step 1" "upload steps 1 and 2" "upload steps 1 to 3"; do
        rm -rf "$WORK/served/midway" dnf release && cp -a "$REPO" "$WORK/served/midway"
        held=$(grep -c '^held ' held.log || true)
        PORT=$held_port dnf_in --repository midway makecache >makecache 2>&1 &
        client=$!
        # Until it has read repomd.xml, and waits for what it names.
        for _ in $(seq 6000); do
            [ "$(grep -c '^held ' held.log)" -gt "$held" ] || ! kill -0 "$client" 2>/dev/null && break
            sleep 0.01
        done
        [ "$(grep -c '^held ' held.log)" -gt "$held" ] || { echo "$how: dnf asked for no repodata file"; cat makecache; return 1; }
        case $how in
        served) repository "$WORK/served/midway" "$NEWER" >add 2>&1 || { cat add; return 1; } ;;
        *) for step in $(seq 1 "${how##* }"); do upload "$step" midway; done ;;
        esac
        touch release
        status=0
        wait "$client" || status=$?
        [ "$status" = 0 ] || { echo "$how: dnf makecache failed"; cat makecache; return 1; }
        echo "# $how: dnf, holding the repomd.xml of 1.0.0, completed its makecache: $(grep '^held ' held.log | sed -n "$((held + 1))p")" >&3
    done
}

# with_archive ROOT COMMAND: runs the shell command COMMAND in ROOT as root,
# with the Debian archive in its apt sources, as it had them.
with_archive() {
    local root=$1
    shift
    rm -f "$root"/etc/apt/sources.list.d/*
    cp "$WORK/archive.$(basename "$root")" "$root/etc/apt/sources.list"
    in_root "$root" "apt-get update && $*"
}

@test "after a renewal every RPM is signed anew: Debian 13's rpm and sqv verify each with the renewed key, and refuse a signature made before it" {
    [ -n "${APT_ROOTS-}" ] || skip "no Debian root given (APT_ROOTS)"
    [ "$(id -u)" = 0 ] || skip "chroot needs root"
    root=
    for candidate in $APT_ROOTS; do
        [ "$(. "$candidate/etc/os-release" && echo "$VERSION_ID")" != 13 ] || root=$candidate
    done
    [ -n "$root" ] || skip "no Debian 13 root among APT_ROOTS"
    renewed_keyring
    renewed=$GNUPGHOME
    export GNUPGHOME=$WORK/gnupg
    rm -rf renewed && cp -a "$REPO" renewed
    (export GNUPGHOME=$renewed && repository renewed "$NEWER") >add 2>&1 || { cat add; return 1; }
    with_archive "$root" 'apt-get install -y --no-install-recommends rpm sqv python3-rpm' >install 2>&1 ||
        { cat install; return 1; }
    rm -rf "$root/checked" && mkdir -p "$root/checked/before" "$root/checked/renewed"
    cp "$BATS_TEST_DIRNAME/rpm-signed-header" renewed/codepages.pgp renewed/codepages.asc "$root/checked/"
    cp renewed/rpm/*.rpm "$root/checked/renewed/"
    cp "$REPO"/rpm/*.rpm "$root/checked/before/"
    # Each RPM's header signature, by sqv, and by rpm-sequoia, through rpm's
    # own check, with the renewed key alone.
    cat >"$root/checked/check" <<'CHECK'
cd /checked
rpmkeys --dbpath /checked/rpmdb --import codepages.asc
for rpm in renewed/*.rpm before/*.rpm; do
    ./rpm-signed-header "$rpm" header signature || exit 1
    if sqv --keyring codepages.pgp signature header >/dev/null 2>sqv.err; then echo "$rpm sqv good"; else echo "$rpm sqv refused: $(grep -m 1 -o 'No binding signature.*' sqv.err)"; fi
    echo "$rpm rpm $(rpmkeys --dbpath /checked/rpmdb --checksig "$rpm" | cut -d : -f 2-)"
done
CHECK
    in_root "$root" 'sqv --version; rpm --version; sh /checked/check' >checked 2>&1 || { cat checked; return 1; }
    for rpm in renewed/rpm/*.rpm; do
        grep -qx "renewed/$(basename "$rpm") sqv good" checked && grep -qx "renewed/$(basename "$rpm") rpm  digests signatures OK" checked ||
            { echo "$rpm:"; cat checked; return 1; }
    done
    # What the check finds of a signature made before the renewal.
    grep -q "^before/.* sqv refused: No binding signature at time" checked || { cat checked; return 1; }
    echo "# $(sed -n 1,2p checked | tr '\n' ' '): $(grep -c '^renewed/.* sqv good' checked) RPMs signed anew verified; before the renewal: $(grep -m 1 '^before/.* sqv' checked)" >&3
}

@test "at a change of key dnf asks once for the new key, which no one answers unattended; the command doc/releasing.md gives answers it" {
    command -v dnf >/dev/null || skip "dnf is not installed"
    answer=$(grep -o 'dnf -y --refresh makecache' "$BATS_TEST_DIRNAME/../doc/releasing.md" | head -n 1)
    [ -n "$answer" ] || { echo "doc/releasing.md gives no command for a change of key"; return 1; }
    rm -rf "$WORK/served/changed-key" && cp -a "$REPO" "$WORK/served/changed-key"
    # A host that read the repository with the key as codepages-release
    # installs it, and then had the next key in it, from codepages-release
    # 2, before it signs.
    key=$PWD/dnf/root/etc/pki/rpm-gpg/RPM-GPG-KEY-codepages
    mkdir -p "$(dirname "$key")" && cp "$WORK/served/changed-key/codepages.asc" "$key"
    DNF_KEY=file://$key dnf_in --repository changed-key --refresh makecache >before 2>&1 || { cat before; return 1; }
    repository "$WORK/served/changed-key" "$NEWER" --next-key "$OTHER" >out 2>&1 || { cat out; return 1; }
    cp "$WORK/served/changed-key/codepages.asc" "$key"
    DNF_KEY=file://$key dnf_in --repository changed-key --refresh makecache >next 2>&1 || { cat next; return 1; }
    newer_release "$RELEASE" newest 1.0.2 >/dev/null 2>&1
    repository "$WORK/served/changed-key" newest --sign "$OTHER" --release-key "$KEY" >out 2>&1 || { cat out; return 1; }
    # Unattended: dnf asks, and takes no answer for no.
    status=0
    DNF_KEY=file://$key DNF_ANSWER=--assumeno dnf_in --repository changed-key --refresh makecache >unattended 2>&1 </dev/null ||
        status=$?
    [ "$status" -ne 0 ] && grep -q "Importing GPG key 0x${OTHER: -8}" unattended || { cat unattended; return 1; }
    # shellcheck disable=SC2086 # the command's words
    DNF_KEY=file://$key dnf_in --repository changed-key ${answer#dnf -y} >answered 2>&1 </dev/null || { cat answered; return 1; }
    DNF_KEY=file://$key DNF_ANSWER=--assumeno dnf_in --repository changed-key --refresh makecache >after 2>&1 </dev/null ||
        { cat after; return 1; }
    echo "# unattended, dnf says: $(grep -m 1 'Error' unattended); '$answer' answers it once" >&3
}
