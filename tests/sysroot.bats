#!/usr/bin/env bats
# tools/sysroot on pins of the test's own: small .debs made here, taken from
# a folder, as from a mirror that a Debian release has left. How it makes a
# sysroot, uses it again, and refuses what is not pinned; the real sysroots
# are made by the release in .ci/run.

# A .deb $1_$2_$3.deb in the folder $5 (the file's debs/ by default),
# holding lib/TRIPLET/$1.so.1 with the text $4, and usr/lib/TRIPLET/$1.so,
# an absolute link to it; built from the source package $SOURCE where set.
make_deb() {
    local name=$1 version=$2 arch=$3 text=$4 into=${5:-$BATS_FILE_TMPDIR/debs} triplet root
    case $arch in amd64) triplet=x86_64-linux-gnu ;; arm64) triplet=aarch64-linux-gnu ;; esac
    root=$BATS_FILE_TMPDIR/package
    rm -rf "$root"
    mkdir -p "$root/DEBIAN" "$root/lib/$triplet" "$root/usr/lib/$triplet"
    printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: test <test@example.invalid>\nDescription: test\n' \
        "$name" "$version" "$arch" >"$root/DEBIAN/control"
    [ -z "${SOURCE-}" ] || echo "Source: $SOURCE" >>"$root/DEBIAN/control"
    echo "$text" >"$root/lib/$triplet/$name.so.1"
    ln -s "/lib/$triplet/$name.so.1" "$root/usr/lib/$triplet/$name.so"
    dpkg-deb --root-owner-group --build "$root" "$into/${name}_${version}_$arch.deb" >/dev/null
}

# The pin of debs/$1_$2_$3.deb, from the suite $4 (bullseye by default).
pin() {
    echo "$3 ${4:-bullseye} $1 $2 $(sha256sum <"$BATS_FILE_TMPDIR/debs/$1_$2_$3.deb" | cut -d ' ' -f 1)"
}

setup_file() {
    # The cache of the real sysroots, before each test has its own.
    export REAL_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}
    command -v dpkg-deb >/dev/null || return 0
    mkdir -p "$BATS_FILE_TMPDIR/debs"
    make_deb libfake 1.0-1 amd64 'the first'
    SOURCE='fake (1.0-1)' make_deb libfake-dev 1.0-1 amd64 'the headers'
    make_deb libfake 1.0-1 arm64 'for arm64'
}

setup() {
    command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
    cd "$BATS_TEST_TMPDIR"
    mkdir -p project/tools project/packaging empty
    cp -r "$BATS_TEST_DIRNAME/../tools/sysroot" "$BATS_TEST_DIRNAME/../tools/releasing" project/tools/
    cp -r "$BATS_FILE_TMPDIR/debs" debs
    {
        echo '# the test pins'
        pin libfake 1.0-1 amd64
        pin libfake-dev 1.0-1 amd64 trixie
        pin libfake 1.0-1 arm64
    } >project/packaging/sysroot.lock
    export XDG_CACHE_HOME=$PWD/cache
    unset CODEPAGES_SYSROOT_FROM
}

# Runs tools/sysroot with "$@": its standard output in out (and $path, its
# first line), standard error in err, its status in $status.
sysroot() {
    status=0
    project/tools/sysroot "$@" >out 2>err || status=$?
    path=$(head -n 1 out)
}

@test "it makes an architecture's sysroot from the pinned .debs alone, with links that stay inside, and uses it again" {
    sysroot --from debs amd64
    [ "$status" -eq 0 ] || { cat err; return 1; }
    [ "$(wc -l <out)" -eq 1 ]
    [[ "$path" == "$XDG_CACHE_HOME"/codepages/sysroots/amd64-* ]] || { echo "$path"; return 1; }
    [ "$(cat "$path/usr/lib/x86_64-linux-gnu/libfake.so")" = 'the first' ]
    [ "$(readlink "$path/usr/lib/x86_64-linux-gnu/libfake.so")" = ../../../lib/x86_64-linux-gnu/libfake.so.1 ]
    [ -f "$path/lib/x86_64-linux-gnu/libfake-dev.so.1" ]
    [ ! -e "$path/lib/aarch64-linux-gnu" ]
    grep -q 'unpacking the sysroot for amd64' err
    # What it was made from, each .deb with its suite, and the source
    # package of each, as its Source field names it, or its own name.
    grep -qx "$(pin libfake-dev 1.0-1 amd64 trixie)" "$path/.codepages-sysroot"
    [ "$(cat "$path/.codepages-sysroot-sources")" = $'libfake:amd64 libfake\nlibfake-dev:amd64 fake' ] ||
        { cat "$path/.codepages-sysroot-sources"; return 1; }

    # Made once: the second run fetches nothing and unpacks nothing.
    sysroot --from empty amd64
    [ "$status" -eq 0 ] || { cat err; return 1; }
    [ "$(cat out)" = "$path" ]
    [ ! -s err ] || { cat err; return 1; }

    # Without an architecture, every one pinned, in order.
    sysroot --from debs
    [ "$status" -eq 0 ] || { cat err; return 1; }
    [ "$(sed -n 1p out)" = "$path" ]
    [[ "$(sed -n 2p out)" == "$XDG_CACHE_HOME"/codepages/sysroots/arm64-* ]]
    [ "$(cat "$(sed -n 2p out)/lib/aarch64-linux-gnu/libfake.so.1")" = 'for arm64' ]
}

@test "a .deb whose SHA-256 is not the pinned one is refused, by name, and nothing of it is kept" {
    pinned=$(pin libfake 1.0-1 amd64 | cut -d ' ' -f 5)
    make_deb libfake 1.0-1 amd64 'another build' "$PWD/debs"
    actual=$(sha256sum <debs/libfake_1.0-1_amd64.deb | cut -d ' ' -f 1)
    [ "$actual" != "$pinned" ]
    sysroot --from debs amd64
    [ "$status" -eq 1 ]
    grep -qx "sysroot: libfake_1.0-1_amd64.deb from $PWD/debs has SHA-256 $actual, not the pinned $pinned; refused" err ||
        { cat err; return 1; }
    [ ! -s out ]
    [ -z "$(ls cache/codepages/sysroots)" ]
    [ ! -e cache/codepages/debs/libfake_1.0-1_amd64.deb ]
}

@test "a changed pin of the real musl is refused, by name, and no sysroot is made" {
    # The real pins and .debs, as the shipped builds take them.
    XDG_CACHE_HOME=$REAL_CACHE "$BATS_TEST_DIRNAME/../tools/sysroot" amd64 >/dev/null 2>&1 ||
        skip "the real sysroot cannot be had here"
    real=$REAL_CACHE/codepages/debs
    read -r version actual < <(awk '$1 == "amd64" && $3 == "musl-dev" { print $4, $5 }' \
        "$BATS_TEST_DIRNAME/../packaging/sysroot.lock")
    [ -n "$actual" ]
    changed=$(printf '%064d' 0)
    sed "/^amd64  *trixie  *musl-dev /s/$actual/$changed/" "$BATS_TEST_DIRNAME/../packaging/sysroot.lock" \
        >project/packaging/sysroot.lock
    grep -q "musl-dev .*$changed" project/packaging/sysroot.lock
    sysroot --from "$real" amd64
    [ "$status" -eq 1 ]
    grep -qx "sysroot: musl-dev_${version}_amd64.deb from $real has SHA-256 $actual, not the pinned $changed; refused" err ||
        { cat err; return 1; }
    [ -z "$(ls cache/codepages/sysroots)" ]
}

@test "a .deb in the cache that no longer matches the lock is refused, by name, and no sysroot is made from it" {
    sysroot --from debs amd64
    [ "$status" -eq 0 ] || { cat err; return 1; }
    rm -rf "$path"
    echo >>cache/codepages/debs/libfake-dev_1.0-1_amd64.deb
    sysroot --from debs amd64
    [ "$status" -eq 1 ]
    grep -q "^sysroot: libfake-dev_1.0-1_amd64.deb in the cache no longer matches the lock: $PWD/cache/codepages/debs/libfake-dev_1.0-1_amd64.deb has SHA-256 [0-9a-f]\{64\}, the lock pins $(pin libfake-dev 1.0-1 amd64 | cut -d ' ' -f 5); if the lock is right, remove the file to fetch it again\$" err ||
        { cat err; return 1; }
    [ ! -e "$path" ]
}

@test "other pins make another sysroot, from .debs checked again" {
    sysroot --from debs amd64
    first=$path
    make_deb libfake 1.0-2 amd64 'the second' "$PWD/debs"
    sed -i "s/^amd64 bullseye libfake 1.0-1 .*/amd64 bullseye libfake 1.0-2 $(sha256sum <debs/libfake_1.0-2_amd64.deb | cut -d ' ' -f 1)/" \
        project/packaging/sysroot.lock
    grep -q '^amd64 bullseye libfake 1.0-2 ' project/packaging/sysroot.lock
    sysroot --from debs amd64
    [ "$status" -eq 0 ] || { cat err; return 1; }
    [ "$path" != "$first" ]
    [ "$(cat "$path/lib/x86_64-linux-gnu/libfake.so.1")" = 'the second' ]
    grep -q '^amd64 bullseye libfake 1.0-2 ' "$path/.codepages-sysroot"
}

@test "a sysroot made before its sources were listed is made again" {
    sysroot --from debs amd64
    [ "$status" -eq 0 ] || { cat err; return 1; }
    rm "$path/.codepages-sysroot-sources"
    sysroot --from debs amd64
    [ "$status" -eq 0 ] || { cat err; return 1; }
    grep -q 'unpacking the sysroot for amd64' err
    [ -s "$path/.codepages-sysroot-sources" ]
}

@test "a sysroot that a run left half made is made again, never used" {
    sysroot --from debs amd64
    made=$path
    # Cut short after the first .deb: the rest and the list of what it was
    # made from are missing. And one run's unpacking, abandoned.
    rm "$made/.codepages-sysroot" "$made/lib/x86_64-linux-gnu/libfake-dev.so.1"
    mkdir cache/codepages/sysroots/.partial-amd64-999999999-abandoned
    sysroot --from debs amd64
    [ "$status" -eq 0 ] || { cat err; return 1; }
    [ "$path" = "$made" ]
    grep -q 'was not made to the end; making it again' err
    [ -f "$path/lib/x86_64-linux-gnu/libfake-dev.so.1" ]
    [ "$(wc -l <"$path/.codepages-sysroot")" -eq 2 ]
    [ ! -e cache/codepages/sysroots/.partial-amd64-999999999-abandoned ]
}

@test "without --from, the Debian archive of the machine's apt sources is taken, and without one it says to name one" {
    command -v apt-get >/dev/null || skip "apt-get is not installed"
    # An apt whose only source is a Debian archive that cannot be reached:
    # nothing listens on port 9 here. Its lists say it is Debian's.
    mkdir -p apt/lists/partial apt/sources.list.d
    printf 'deb [trusted=yes] http://127.0.0.1:9/debian bookworm main\n' >apt/sources.list
    printf 'Origin: Debian\nLabel: Debian\nSuite: stable\nCodename: bookworm\nComponents: main\nArchitectures: amd64\n' \
        >apt/lists/127.0.0.1:9_debian_dists_bookworm_Release
    : >apt/lists/127.0.0.1:9_debian_dists_bookworm_main_binary-amd64_Packages
    cat >apt.conf <<CONF
Dir::Etc::SourceList "$PWD/apt/sources.list";
Dir::Etc::SourceParts "$PWD/apt/sources.list.d";
Dir::State::Lists "$PWD/apt/lists";
Acquire::Retries "0";
CONF
    APT_CONFIG=$PWD/apt.conf sysroot amd64
    [ "$status" -eq 1 ]
    grep -q "^sysroot: cannot read the package lists of Debian's bullseye from http://127.0.0.1:9/debian: " err || { cat err; return 1; }

    # One whose sources serve no Debian archive.
    : >apt/sources.list
    APT_CONFIG=$PWD/apt.conf sysroot amd64
    [ "$status" -eq 1 ]
    grep -q "^sysroot: none of this machine's apt sources serves the Debian archive .* with --from or CODEPAGES_SYSROOT_FROM$" err ||
        { cat err; return 1; }
    [ -z "$(ls cache/codepages/sysroots)" ]
}

@test "an archive that cannot be reached, or a folder without a pinned .deb, is named, and nothing is made" {
    command -v apt-get >/dev/null || skip "apt-get is not installed"
    # Nothing listens on port 9 here: the connection is refused at once, or
    # fails where the loopback is down (a build without network), and apt,
    # told so, does not try again.
    echo 'Acquire::Retries "0";' >apt.conf
    APT_CONFIG=$PWD/apt.conf sysroot --from http://127.0.0.1:9/debian amd64
    [ "$status" -eq 1 ]
    grep -q "^sysroot: cannot read the package lists of Debian's bullseye from http://127.0.0.1:9/debian: E: " err ||
        { cat err; return 1; }
    [ -z "$(ls cache/codepages/sysroots)" ]

    # The variable that CMake's runs of the command take it from.
    status=0
    CODEPAGES_SYSROOT_FROM=$PWD/empty project/tools/sysroot arm64 >out 2>err || status=$?
    [ "$status" -eq 1 ]
    grep -qx "sysroot: libfake_1.0-1_arm64.deb is not in $PWD/empty" err || { cat err; return 1; }
    [ -z "$(ls cache/codepages/sysroots)" ]
}

@test "a lock without a package that the build needs is refused, naming it, before anything is fetched" {
    # The real lock, less armhf's musl.
    grep -v '^armhf  *trixie  *musl-dev ' "$BATS_TEST_DIRNAME/../packaging/sysroot.lock" >project/packaging/sysroot.lock
    grep -q '^needs .*musl-dev' project/packaging/sysroot.lock
    sysroot --from empty
    [ "$status" -eq 1 ]
    grep -qx 'sysroot: packaging/sysroot.lock pins no musl-dev for armhf, which the build needs' err ||
        { cat err; return 1; }
    [ ! -e cache/codepages/debs ]
    # The architectures asked for alone are checked.
    sysroot --from empty amd64
    [ "$status" -eq 1 ]
    found=0
    grep -q 'pins no' err || found=$?
    [ "$found" -eq 1 ] || { cat err; return 1; }
}
