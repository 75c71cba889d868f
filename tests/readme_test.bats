#!/usr/bin/env bats
# README's Test section, run as written in each clean Debian system that
# README_ROOTS names (folders that debootstrap --variant=minbase made, with
# the Debian archive in their apt sources; each worked on in a copy): its
# install line as root, so that the system has those packages and no
# other, then its test command as a plain user, in a clone of this
# checkout's commit, first with no network at all, then with the archive
# in reach. Each run must pass: a test whose tool README does not name
# must skip, saying why, not fail. The systems run side by side, each in a
# PID namespace of its own, which takes every process it started with it.

setup() {
    [ -n "${README_ROOTS-}" ] || skip "no clean Debian root given (README_ROOTS)"
    [ "$(id -u)" = 0 ] || skip "chroot needs root"
    command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
    cd "$BATS_TEST_TMPDIR" || return 1
}

# test_block N: the Nth block of README's Test section.
test_block() {
    awk -v want="$1" '/^## / { section = $0 } section != "## Test" { next }
        /^```/ { if (on) { if (n == want) exit; on = 0 } else { on = 1; n++ } next }
        on && n == want' "$BATS_TEST_DIRNAME/../README.md"
}

# in_system ROOT [--net] COMMAND...: COMMAND run by chroot in ROOT, with
# the system's own /proc, in a PID namespace of its own; with --net, in a
# network namespace of its own too, which has no network.
in_system() {
    local root=$1 offline=()
    shift
    [ "$1" != --net ] || { offline=(--net); shift; }
    unshare --pid --fork --mount "${offline[@]}" \
        sh -c 'mount -t proc proc "$1/proc" && exec chroot "$@"' in_system "$root" "$@"
}

# readme_tests CLEAN FOLDER: README's Test lines in a copy of the clean
# system CLEAN, in FOLDER, which gets each step's log and, as the file
# failed, what went wrong; the test command's summary line as summary-offline
# and summary-online.
readme_tests() {
    local clean=$1 folder=$2 root=$2/root mode
    mkdir -p "$folder"
    cp -a "$clean" "$root" || { echo "could not copy $clean" >"$folder/failed"; return 1; }
    # The install line as root types it, answering apt-get's question.
    yes | in_system "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive sh -ec "$(cat install)" >"$folder/install.log" 2>&1 ||
        { echo "the install line failed" >"$folder/failed"; return 1; }
    # gpg is none of README's packages: the tests that sign must skip.
    in_system "$root" sh -c 'if command -v gpg; then exit 3; fi' >"$folder/gpg" 2>&1 ||
        { echo "gpg is installed ($(cat "$folder/gpg")), or the check failed" >"$folder/failed"; return 1; }
    in_system "$root" useradd --create-home someone >"$folder/user.log" 2>&1 &&
        git clone -q "$BATS_TEST_DIRNAME/.." "$root/home/someone/codepages" >"$folder/clone.log" 2>&1 &&
        in_system "$root" chown -R someone: /home/someone/codepages >>"$folder/clone.log" 2>&1 ||
        { echo "no user or clone: $(cat "$folder"/user.log "$folder"/clone.log)" >"$folder/failed"; return 1; }
    for mode in offline online; do
        # As the user logs in: a login's environment, none of this test's.
        in_system "$root" $([ "$mode" = online ] || echo --net) runuser -l someone -c "cd codepages && $(cat test)" \
            </dev/null >"$folder/$mode.log" 2>&1 ||
            { echo "the test command failed $mode" >"$folder/failed"; return 1; }
        grep -E '^[0-9]+% tests passed' "$folder/$mode.log" >"$folder/summary-$mode" ||
            { echo "the test command ran no test $mode" >"$folder/failed"; return 1; }
    done
}

@test "README's Test lines, as written, pass in a clean Debian 12 and 13 as a plain user, offline and online, and a test skips naming gpg" {
    test_block 1 >install
    test_block 2 >test
    grep -q '^apt-get update && apt-get install ' install || { cat install; return 1; }
    [ "$(cat test)" = "cmake --workflow --preset test" ] || { cat test; return 1; }
    local clean number=0 folders=()
    for clean in $README_ROOTS; do
        number=$((number + 1))
        readme_tests "$clean" "system-$number" &
        folders+=("system-$number")
    done
    wait
    for folder in "${folders[@]}"; do
        root=$folder/root
        debian=$(. "$root/etc/os-release" && echo "Debian $VERSION_ID")
        if [ -e "$folder/failed" ]; then
            echo "$debian: $(cat "$folder/failed")"
            tail -n 60 "$(ls -t "$folder"/*.log | head -n 1)"
            return 1
        fi
        [ -s "$folder/summary-online" ] || { echo "$debian: the runs did not end"; return 1; }
        # Offline the pinned sysroots cannot be had, and the static
        # program's tests skip; online they run: each run was what it says.
        grep -Eq 'Test +#[0-9]+: static_amd64 \.+\*\*\*Skipped' "$folder/offline.log" ||
            { echo "$debian: the offline run reached the network"; grep static_amd64 "$folder/offline.log"; return 1; }
        grep -Eq 'Test +#[0-9]+: static_amd64 \.+ +Passed' "$folder/online.log" ||
            { echo "$debian: the online run did not build the static program"; grep static_amd64 "$folder/online.log"; return 1; }
        grep -q '^releases_page: .* # skip gpg (gnupg) is not installed$' \
            "$root/home/someone/codepages/build/test/tests/skipped-cases.all" ||
            { echo "$debian: no test skipped naming gpg"; return 1; }
        echo "# $debian, offline: $(cat "$folder/summary-offline"); online: $(cat "$folder/summary-online")" >&3
    done
}
