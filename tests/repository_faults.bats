#!/usr/bin/env bats
# tools/repository where what it runs on fails, on the release in DIST: a
# run killed, or failing with EIO, at any call of its own that makes,
# removes, renames or syncs a file; a program that it runs failing at its
# renames or writes, whatever its exit status then says; a disk that
# fills up. Each leaves REPO the old repository or the new one, and says
# which by its exit status where it ends by itself (1: the old, as it was;
# 0, or 3 for a failure after the exchange: the new); a second run then
# completes the addition, leaving nothing beside REPO. And what an
# addition writes: never a file that it shares with the old repository,
# each new file on disk before the exchange, no temporary file outside its
# own folders, and no signature made before its date.
# repository_tool.bats tries what the tool takes and refuses.

load helpers
load repository_setup

setup_file() {
    repository_setup
}

teardown() {
    # A file system that a case mounted.
    [ -z "${mounted-}" ] || umount "$mounted" 2>/dev/null || true
}

# state_of REPO OLD NEW: whether the folder REPO is the repository OLD (or,
# where OLD is "absent", is not there) or NEW, as "old" or "new"; fails,
# with the difference, where it is neither.
state_of() {
    if [ "$2" = absent ] && [ ! -e "$1" ]; then
        echo old
    elif [ "$2" != absent ] && diff -r "$2" "$1" >/dev/null; then
        echo old
    elif diff -r "$3" "$1" >/dev/null; then
        echo new
    else
        echo "neither the old repository nor the new:" >&2
        diff -r "$3" "$1" | head >&2
        return 1
    fi
}

# said_which STATUS STATE: where the run ended by itself, its status says
# what REPO holds: 1, the old repository; 0, or 3 for a failure after the
# exchange, the new.
said_which() {
    case $1:$2 in
    1:old | 0:new | 3:new) return 0 ;;
    137:*) return 0 ;;  # killed: it said nothing
    esac
    echo "the run ended with $1, and left the $2 repository"
    return 1
}

# kill_points_of [--renames] COMMAND...: the ways of ending a run of
# COMMAND, one a line, as strace's inject options: at each rename of its
# own, killed just before it, killed just after it (before the next call
# it makes of those traced), and failing with EIO; syncing failing with
# EIO at the first call and the last two, which follow the exchange; and,
# but with --renames, killed at the first and the last call of each other
# kind traced, which make its folder, write its files to disk and remove
# what it leaves. Only the tool's own process is traced (no -f), whose
# calls strace counts.
kill_points_of() {
    local renames=0
    [ "$1" != --renames ] || { renames=1; shift; }
    strace -qq -o calls -e trace=rename,renameat,renameat2,fsync,fdatasync,unlink,unlinkat,rmdir,mkdir,mkdirat "$@" >/dev/null 2>&1
    awk -v renames="$renames" '
    /^(---|\+\+\+) / { next }
    { name = $1; sub(/\(.*/, "", name); count[name]++ }
    after { print "inject=" name ":signal=KILL:when=" count[name]; after = 0 }
    name ~ /^rename/ {
        print "inject=" name ":signal=KILL:when=" count[name]
        print "inject=" name ":error=EIO:when=" count[name]
        after = 1
    }
    END {
        if (count["fsync"] > 2) {
            print "inject=fsync:error=EIO:when=1"
            print "inject=fsync:error=EIO:when=" count["fsync"] - 1
            print "inject=fsync:error=EIO:when=" count["fsync"]
        }
        for (name in count) {
            if (renames || name ~ /^rename/) continue
            print "inject=" name ":signal=KILL:when=1"
            if (count[name] > 1) print "inject=" name ":signal=KILL:when=" count[name]
        }
    }' calls | sort -u
}

@test "a run that dies or fails at any call of its own that changes files leaves the repository whole, says which by its status, and a rerun completes the addition" {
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
    kill_points_of --renames "$BATS_TEST_DIRNAME/../tools/repository" new "$RELEASE" --sign "$KEY" --url "$URL" |
        sed 's/^/new /' >>points
    rm -rf new
    [ "$(grep -c 'signal=KILL' points)" -ge 4 ] && [ "$(grep -c 'fsync:error=EIO' points)" = 6 ] || { cat points; return 1; }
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
        # The repository as it was, or with the release: never missing, never
        # half. (A failure to keep apt-ftparchive's cache, a shortcut, after
        # the exchange, fails nothing.)
        state=$(state_of "$repo" "$old" "$expected") || { echo "$point"; return 1; }
        said_which "$status" "$state" || { echo "$point:"; cat died; return 1; }
        repository "$repo" "$release" >rerun 2>&1 || { echo "$point: the rerun failed:"; cat rerun; return 1; }
        diff -r "$expected" "$repo" >/dev/null || { echo "$point: the rerun did not complete the addition"; return 1; }
        nothing_beside "$repo" "repo new died rerun points calls" || { echo "after $point"; return 1; }
        count=$((count + 1))
        echo "# $point: status $status, the $state repository; the rerun completed it" >&3
    done <points
    echo "# $count points" >&3
}

# wrap PROGRAM FAULT: ./bin/PROGRAM, which runs PROGRAM under strace, the
# fault FAULT, strace's inject option, in each of its processes.
wrap() {
    mkdir -p bin
    printf '#!/bin/sh\nexec strace -f -qq -o /dev/null -e %s %s "$@"\n' "$2" "$(command -v "$1")" >"bin/$1"
    chmod +x "bin/$1"
}

@test "a program that the run runs, failing at a rename or a write, whatever its exit status then says, leaves the repository whole, and a rerun completes the addition" {
    command -v strace >/dev/null || skip "strace is not installed"
    # An addition that makes keyring packages too, with a next key.
    cp -a "$REPO" before
    cp -a "$REPO" after
    repository after "$NEWER" --next-key "$OTHER" >out 2>&1 || { cat out; return 1; }
    count=0
    for program in apt-ftparchive createrepo_c rpmsign gpg dpkg-deb rpmbuild; do
        # Each of its processes' first, second or third rename failing with
        # EIO; its writes failing with ENOSPC, from the first, the third or
        # the twentieth on.
        for fault in rename,renameat,renameat2:error=EIO:when={1,2,3} write,pwrite64,writev:error=ENOSPC:when={1,3,20}+; do
            rm -rf bin repo && cp -a before repo
            wrap "$program" "inject=$fault"
            status=0
            PATH=$PWD/bin:$PATH repository repo "$NEWER" --next-key "$OTHER" >failed 2>&1 || status=$?
            state=$(state_of repo before after) || { echo "$program, $fault"; return 1; }
            said_which "$status" "$state" || { echo "$program, $fault:"; cat failed; return 1; }
            repository repo "$NEWER" --next-key "$OTHER" >rerun 2>&1 || { echo "$program, $fault: the rerun failed:"; cat rerun; return 1; }
            diff -r after repo >/dev/null || { echo "$program, $fault: the rerun did not complete the addition"; return 1; }
            nothing_beside repo "repo before after bin out failed rerun" || { echo "after $program, $fault"; return 1; }
            count=$((count + 1))
            echo "# $program, $fault: status $status, the $state repository$([ "$state" = new ] || echo ": $(grep '^repository: ' failed | tail -n 1)")" >&3
        done
    done
    echo "# $count faults" >&3
}

# dead PID: whether the process PID has ended (a zombie has).
dead() {
    [ ! -e "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

@test "a run killed while gpg, createrepo_c or apt-ftparchive runs leaves none of them running, the lock free, and a rerun completes the addition" {
    cp -a "$REPO" after
    repository after "$NEWER" >out 2>&1 || { cat out; return 1; }
    for program in gpg createrepo_c apt-ftparchive; do
        rm -rf bin repo started.* && cp -a "$REPO" repo && mkdir bin
        # A stand-in that says, by a file named with its process ID, that it
        # has started, and then waits, as the same process, before it runs
        # the real program; gpg only where it signs the Release.
        cat >"bin/$program" <<STAND_IN
#!/bin/sh
case "$program \$*" in
gpg*--clearsign* | createrepo_c* | apt-ftparchive*)
    : >"$PWD/started.\$\$"
    exec perl -e 'sleep 300; exec @ARGV or die' -- "$(command -v "$program")" "\$@" ;;
esac
exec "$(command -v "$program")" "\$@"
STAND_IN
        chmod +x "bin/$program"
        PATH=$PWD/bin:$PATH "$BATS_TEST_DIRNAME/../tools/repository" repo "$NEWER" --sign "$KEY" --url "$URL" >killed 2>&1 &
        tool=$!
        for _ in $(seq 3000); do
            ! ls started.* >/dev/null 2>&1 || break
            sleep 0.01
        done
        ls started.* >/dev/null 2>&1 || { kill -KILL "$tool"; echo "$program: the stand-in did not start"; cat killed; return 1; }
        stand_in=$(ls started.* | head -n 1) stand_in=${stand_in#started.}
        kill -KILL "$tool"
        wait "$tool" || true
        # As the tool dies, so does what it ran, within moments: 5 seconds
        # are many times that.
        for _ in $(seq 500); do
            ! dead "$stand_in" || break
            sleep 0.01
        done
        dead "$stand_in" || { echo "$program lives on, $(tr '\0' ' ' <"/proc/$stand_in/cmdline")"; kill -KILL "$stand_in"; return 1; }
        flock -n "$PWD" true || { echo "$program: the lock is held"; return 1; }
        repository repo "$NEWER" >rerun 2>&1 || { echo "$program: the rerun failed:"; cat rerun; return 1; }
        diff -r after repo >/dev/null || { echo "$program: the rerun did not complete the addition"; return 1; }
        echo "# $program: the run killed while it ran; it ended too, and a rerun completed the addition" >&3
    done
}

@test "where apt-ftparchive fails with the kept cache, the run makes the new repository again without it, byte for byte what a run without the fault makes" {
    command -v strace >/dev/null || skip "strace is not installed"
    cp -a "$REPO" after
    repository after "$NEWER" >out 2>&1 || { cat out; return 1; }
    real=$(command -v apt-ftparchive)
    for inject in pwrite64:signal=SEGV:when=3 write:signal=SEGV:when=12 rename:signal=SEGV:when=1; do
        rm -rf repo bin .repo.apt-ftparchive-cache crashed && cp -a "$REPO" repo && mkdir bin
        # The cache that the runs kept beside REPO, which was made with it.
        cp -a "$(dirname "$REPO")/.$(basename "$REPO").apt-ftparchive-cache" .repo.apt-ftparchive-cache
        # An apt-ftparchive whose first generate crashes, with the cache.
        cat >bin/apt-ftparchive <<STAND_IN
#!/bin/sh
case "\$*" in *generate*)
    [ -e "$PWD/crashed" ] || { : >"$PWD/crashed"; exec strace -f -qq -o /dev/null -e inject=$inject "$real" "\$@"; } ;;
esac
exec "$real" "\$@"
STAND_IN
        chmod +x bin/apt-ftparchive
        PATH=$PWD/bin:$PATH repository repo "$NEWER" >out 2>&1 || { echo "$inject:"; cat out; return 1; }
        [ -e crashed ] && grep -q 'apt-ftparchive failed with the cache in .*; making the new repository again without it' out ||
            { echo "$inject:"; cat out; return 1; }
        diff -r after repo || { echo "$inject: not what a run without the fault makes"; return 1; }
        echo "# $inject: made again without the cache, the same repository" >&3
    done
}

@test "a disk that fills up at any point of a run leaves the repository whole, and once it has room a rerun completes the addition" {
    [ "$(id -u)" = 0 ] || skip "mounting a file system of a set size needs root"
    cp -a "$REPO" after
    repository after "$NEWER" >out 2>&1 || { cat out; return 1; }
    mkdir disk
    mount -t tmpfs -o size=64m tmpfs disk 2>err || skip "no tmpfs can be mounted here: $(cat err)"
    mounted=$PWD/disk
    cp -a "$REPO" disk/repo
    used=$(df --output=used -k disk | tail -n 1)
    # The room, in KiB beyond what the repository takes, in which the
    # addition succeeds, to within 8 KiB; then a run in each of sixteen
    # sizes below it, the disk filling up at another point of each.
    succeeds_in() {
        umount disk && mount -t tmpfs -o size=$((used + $1))k tmpfs disk && cp -a "$REPO" disk/repo &&
            repository disk/repo "$NEWER" >/dev/null 2>&1
    }
    room=16
    until succeeds_in "$room"; do
        room=$((room * 2))
        [ "$room" -le 65536 ] || { echo "no addition succeeded in 64 MiB"; return 1; }
    done
    least=$((room / 2))
    while [ $((room - least)) -gt 8 ]; do
        if succeeds_in $(((least + room) / 2)); then room=$(((least + room) / 2)); else least=$(((least + room) / 2)); fi
    done
    echo "# the addition needs $room KiB beside the $used KiB of the repository" >&3
    umount disk
    for step in $(seq 0 15); do
        mount -t tmpfs -o size=$((used + room * step / 16))k tmpfs disk
        cp -a "$REPO" disk/repo
        status=0
        repository disk/repo "$NEWER" >full 2>&1 || status=$?
        state=$(state_of disk/repo "$REPO" after) || { echo "$((room * step / 16)) KiB of room"; return 1; }
        said_which "$status" "$state" || { echo "$((room * step / 16)) KiB of room:"; cat full; return 1; }
        echo "# $((room * step / 16)) KiB of room: status $status, the $state repository$([ "$state" = new ] || echo ": $(grep '^repository: ' full | tail -n 1)")" >&3
        mount -o remount,size=64m disk
        repository disk/repo "$NEWER" >rerun 2>&1 || { echo "the rerun failed:"; cat rerun; return 1; }
        diff -r after disk/repo >/dev/null || { echo "the rerun did not complete the addition"; return 1; }
        nothing_beside disk/repo repo || return 1
        umount disk
    done
    mounted=
}

# files_of FOLDER: each file below FOLDER with its SHA-256, size, time and
# mode.
files_of() {
    (cd "$1" && find . -type f -printf '%p %s %T@ %m ' -exec sha256sum {} \; | cut -d ' ' -f 1-5 | sort)
}

@test "an addition writes no file that it shares with the old repository, as it adds a release or signs every RPM anew after a renewal" {
    # Hard links to the repository's files, as it was: a file written in
    # place, its mode or its time changed, changes them too. (An RPM of
    # REPO without a signature, which rpmsign would sign in place, is no
    # longer signed but refused: REPO's signed indices name it signed.)
    for how in added renewed; do
        rm -rf repo witness && cp -a "$REPO" repo
        cp -al repo witness
        files_of witness >before
        case $how in
        renewed) (renewed_keyring && repository repo "$NEWER") >out 2>&1 || { cat out; return 1; } ;;
        *) repository repo "$NEWER" >out 2>&1 || { cat out; return 1; } ;;
        esac
        case $how in
        added) grep -q "signing 1 RPMs$" out ;;
        *) grep -q "signing [0-9]* RPMs, [0-9]* of them anew" out ;;
        esac || { echo "$how:"; cat out; return 1; }
        files_of witness | diff before - || { echo "$how: the old repository's files changed"; return 1; }
    done
}

@test "each file that an addition writes is on disk before the exchange, and only those" {
    command -v strace >/dev/null || skip "strace is not installed"
    cp -a "$REPO" repo
    (cd repo && find . -type f -printf '%i\n' | sort) >shared
    strace -f -y -qq -o trace -e trace=fsync,fdatasync,renameat2 \
        "$BATS_TEST_DIRNAME/../tools/repository" repo "$NEWER" --sign "$KEY" --url "$URL" >out 2>&1 || { cat out; return 1; }
    # The files that the repository does not share with the one before.
    (cd repo && find . -type f -printf '%i %P\n' | sort) | join -v 1 - shared | cut -d ' ' -f 2 | sort >new
    [ "$(grep -c . new)" -ge 10 ] || { cat new; return 1; }
    # Those synced before the exchange, where the run made them.
    sed -n '/renameat2(/q; s|.*<.*/\.repo\.repository-work/repository/\([^>]*\)>).*|\1|p' trace | sort -u >synced
    grep -q renameat2 trace || { echo "no exchange"; return 1; }
    (cd repo && find . -type f -printf '%P\n') | sort | comm -12 - synced >synced-files
    diff new synced-files
    # Every folder of it too, which each new name changed, the top one
    # among them; and once it is REPO, the folder that holds it.
    sed -n '/renameat2(/q; s|.*fsync([0-9]*<.*/\.repo\.repository-work/repository/\([^>]*\)>).*|\1|p' trace | sort -u >synced
    (cd repo && find . -mindepth 1 -type d -printf '%P\n') | sort | comm -23 - synced >unsynced
    [ ! -s unsynced ] || { echo "folders not synced before the exchange:"; cat unsynced; return 1; }
    sed -n '/renameat2(/q; p' trace | grep -q "fsync([0-9]*<$PWD/\.repo\.repository-work/repository>)" ||
        { echo "the new repository's top folder not synced before the exchange"; return 1; }
    sed -n '/renameat2(/,$p' trace | grep -q "fsync([0-9]*<$PWD>)" || { echo "REPO's folder not synced after the exchange"; return 1; }
}

@test "where hard links are refused, the new repository is made of copies, each written to disk before the exchange, and is the same" {
    command -v strace >/dev/null || skip "strace is not installed"
    cp -a "$REPO" linked
    repository linked "$NEWER" >out 2>&1 || { cat out; return 1; }
    # EPERM, as protected_hardlinks gives; EMLINK, a file of too many links;
    # EOPNOTSUPP, a file system that has none.
    for error in EPERM EMLINK EOPNOTSUPP; do
        rm -rf repo .repo.apt-ftparchive-cache && cp -a "$REPO" repo
        strace -f -y -qq -o trace -e trace=fsync,renameat2,link,linkat -e inject=link,linkat:error=$error \
            "$BATS_TEST_DIRNAME/../tools/repository" repo "$NEWER" --sign "$KEY" --url "$URL" >out 2>&1 ||
            { echo "$error:"; cat out; return 1; }
        grep -q "link.*= -1 $error .*(INJECTED)" trace || { echo "$error: no link was refused"; return 1; }
        diff -r linked repo >/dev/null || { echo "$error: not the repository that links make"; return 1; }
        # No file is shared with the old repository: each was synced.
        sed -n '/renameat2(/q; s|.*fsync([0-9]*<.*/\.repo\.repository-work/repository/\([^>]*\)>).*|\1|p' trace | sort -u >synced
        (cd repo && find . -type f -printf '%P\n') | sort | comm -23 - synced >unsynced
        [ ! -s unsynced ] || { echo "$error: copies not synced before the exchange: $(head -n 3 unsynced)"; return 1; }
        echo "# $error: $(grep -c . synced) files and folders synced before the exchange" >&3
    done
}

@test "an exchange that puts the new repository in place, though its call fails, is reported by status 3, and a rerun completes the addition" {
    command -v cc >/dev/null || skip "no C compiler (cc)"
    cp -a "$REPO" before
    cp -a "$REPO" after
    repository after "$NEWER" >out 2>&1 || { cat out; return 1; }
    # renameat2 that exchanges the two folders and then says it failed, as a
    # network file system may where its answer is lost.
    cat >exchange.c <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
    int (*real)(int, const char *, int, const char *, unsigned int) =
        (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    int done = real(from_dir, from, to_dir, to, flags);
    if (done == 0 && flags == 2 /* RENAME_EXCHANGE */) {
        errno = EIO;
        return -1;
    }
    return done;
}
C
    cc -shared -fPIC -o exchange.so exchange.c -ldl
    cp -a before repo
    status=0
    LD_PRELOAD=$PWD/exchange.so repository repo "$NEWER" >failed 2>&1 || status=$?
    [ "$status" = 3 ] || { echo "status $status"; cat failed; return 1; }
    grep -q "^repository: .*/repo holds the new repository, though the call that put it there failed: .*Input/output error.*; run again to complete it$" failed ||
        { cat failed; return 1; }
    [ "$(state_of repo before after)" = new ]
    repository repo "$NEWER" >rerun 2>&1 || { cat rerun; return 1; }
    grep -q "holds codepages 1.0.1 already; nothing changed" rerun || { cat rerun; return 1; }
    diff -r after repo >/dev/null
    nothing_beside repo "repo before after out failed rerun exchange.c exchange.so"
}

@test "apt-ftparchive's error lines fail the run, though it ends with 0, and the repository stays as it was" {
    cp -a "$REPO" repo
    snapshot repo >before
    mkdir bin
    printf '#!/bin/sh\n%s "$@" || exit\necho "E: a failure it does not count" >&2\n' "$(command -v apt-ftparchive)" >bin/apt-ftparchive
    chmod +x bin/apt-ftparchive
    status=0
    PATH=$PWD/bin:$PATH repository repo "$NEWER" >out 2>&1 || status=$?
    [ "$status" = 1 ] && grep -q 'apt-ftparchive generate failed, though its exit status is 0' out || { echo "status $status"; cat out; return 1; }
    snapshot repo | diff before -
}

@test "the work folder that a dead run left is removed, and its removal written to disk, before the run begins its own" {
    command -v strace >/dev/null || skip "strace is not installed"
    cp -a "$REPO" repo
    mkdir -p .repo.repository-work/repository && echo left >.repo.repository-work/repository/file
    strace -f -y -qq -o trace -e trace=fsync,rmdir,mkdir \
        "$BATS_TEST_DIRNAME/../tools/repository" repo "$NEWER" --sign "$KEY" --url "$URL" >out 2>&1 || { cat out; return 1; }
    grep -q 'removing .*\.repo\.repository-work, which a run that ended before its time left' out || { cat out; return 1; }
    # The old folder's removal, then the parent synced, then the new one made.
    awk -v parent="$PWD" '
        /rmdir\(".*\/\.repo\.repository-work"\)/ && !removed { removed = NR }
        removed && !synced && index($0, "fsync(") && index($0, "<" parent ">)") { synced = NR }
        /mkdir\(".*\/\.repo\.repository-work"/ && removed && !made { made = NR }
        END { exit !(removed && synced && made && synced < made) }' trace ||
        { echo "not removed, synced, then made:"; grep -E 'repository-work"|<'"$PWD"'>\)' trace | head; return 1; }
}

@test "a run makes no file outside its own folder, the repository's folder and gpg's home" {
    command -v strace >/dev/null || skip "strace is not installed"
    mkdir place && cp -a "$REPO" place/repo
    strace -f -qq -o trace -e trace=openat,open,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,symlink,symlinkat \
        "$BATS_TEST_DIRNAME/../tools/repository" place/repo "$NEWER" --sign "$KEY" --url "$URL" --next-key "$OTHER" >out 2>&1 ||
        { cat out; return 1; }
    # Every absolute path that a call that made a file or folder names (a
    # program that it runs names the others relative to the folder it was
    # started in, its own).
    grep -E 'O_CREAT|mkdir|creat\(|rename|link\(|linkat' trace | grep -v ' = -1 ' |
        grep -oE '"/[^"]*"' | tr -d '"' | sort -u >made
    [ -s made ] || { cat trace | head; return 1; }
    grep -v -e "^$PWD/place/" -e "^$GNUPGHOME/" -e '^/dev/null$' made >outside || true
    [ ! -s outside ] || { echo "made outside:"; sed "s/.*/\"&\"/" outside | grep -F -f - trace | grep -v " = -1 "; return 1; }
}

@test "a release dated seconds ahead is signed no earlier than its date: the run waits for it, saying so" {
    cp -r "$NEWER" soon
    ahead=$(($(date +%s) + 12))
    sed -i "s/^Source-Date-Epoch: .*/Source-Date-Epoch: $ahead/" soon/codepages-1.0.1.buildinfo
    sign_release soon "$KEY"
    cp -a "$REPO" repo
    repository repo soon >out 2>&1 || { cat out; return 1; }
    ended=$(date +%s)
    grep -q "the signatures are dated .*, [0-9]* s from now, as the release or the key is: waiting until then" out ||
        { cat out; return 1; }
    [ "$ended" -ge "$ahead" ] || { echo "the run ended at $ended, before $ahead"; return 1; }
    suite=repo/deb/dists/stable
    for made in "$(signed_at "$PWD/repo/codepages.pgp" "$suite/InRelease")" \
        "$(signed_at "$PWD/repo/codepages.pgp" "$suite/Release.gpg" "$suite/Release")" \
        "$(signed_at "$PWD/repo/codepages.pgp" repo/rpm/repodata/repomd.xml.asc repo/rpm/repodata/repomd.xml)"; do
        [ "$made" = "$ahead" ] || { echo "signed at $made, not $ahead"; return 1; }
    done
}

# found_by_read_back [NAME...]: for each line of the table on standard
# input, "program|what its stand-in does, silently, with status 0 (no | in
# it)|what the read-back finds", adds NEWER to ./repo with that stand-in
# first on PATH, REAL naming the program itself, and fails unless the run
# ends with 1, saying what the read-back finds, and leaves ./repo as it
# was, and nothing beside it but the case's own files, NAME among them.
found_by_read_back() {
    local kept="$*"
    snapshot repo >before
    while IFS='|' read -r program does said; do
        rm -rf bin && mkdir bin
        printf '#!/bin/bash\nREAL=%s\n%s\n' "$(command -v "$program")" "$does" >"bin/$program"
        chmod +x "bin/$program"
        status=0
        PATH=$PWD/bin:$PATH repository repo "$NEWER" >out 2>&1 || status=$?
        [ "$status" = 1 ] || { echo "$program: status $status"; cat out; return 1; }
        grep -q "^repository: the new repository is not whole, and .* is left as it was: .*$said" out ||
            { echo "$program:"; cat out; return 1; }
        snapshot repo | diff before - || { echo "$program: the repository changed"; return 1; }
        nothing_beside repo "repo before out bin $kept" || return 1
        echo "# $program: $said" >&3
    done
}

@test "a program that does less than it should, and says nothing, is found out by reading the new repository back, which is not published" {
    cp -a "$REPO" repo
    # Another build of the newer release's x86_64 RPM, of the same name.
    sed 's/^The program of an earlier release.*/Another program./' "$WORK/newer-work-1.0.1/codepages.spec" >another.spec
    HOME=$PWD rpmbuild -bb --target x86_64-linux --nodeps --define "_topdir $PWD/another" \
        --define "__strip /bin/true" another.spec >/dev/null 2>&1
    export ANOTHER=$PWD/another/RPMS/x86_64/codepages-1.0.1-1.x86_64.rpm
    found_by_read_back another another.spec <<'CASES'
apt-ftparchive|case $* in *" generate "*) exit 0 ;; esac; exec "$REAL" "$@"|main/binary-amd64/Packages does not name deb/pool/main/c/codepages/codepages_1.0.1_amd64.deb
createrepo_c|exit 0|primary.xml does not name rpm/codepages-1.0.1-1.x86_64.rpm
rpmsign|exit 0|rpm/codepages-1.0.1-1.x86_64.rpm is not signed by the key
gpg|case $* in *--clearsign*) "$REAL" "$@" && while [ "$1" != --output ]; do shift; done && sed -i 's/^Suite: .*/Suite: other/' "$2" ;; *) exec "$REAL" "$@" ;; esac|InRelease is not a good signature by the key
gpg|case $* in *--clearsign*) for a; do last=$a; done; sed 's/^Suite: .*/Suite: other/' "$last" >"$TMPDIR/Release.other"; exec "$REAL" "${@:1:$#-1}" "$TMPDIR/Release.other" ;; esac; exec "$REAL" "$@"|InRelease does not sign the Release beside it
gpg|case $* in *--clearsign*) exec "$REAL" "${@/#--faked-system-time=*/--faked-system-time=$(($(date +%s) + 86400))!}" ;; esac; exec "$REAL" "$@"|InRelease is dated after the present time
apt-ftparchive|if ! "$REAL" "$@"; then exit 1; fi; case $* in *" release "*) set -- $(sha256sum dists/stable/main/binary-amd64/Packages); rm dists/stable/main/binary-amd64/by-hash/SHA256/$1 ;; esac|main/binary-amd64/by-hash/SHA256/[0-9a-f]*, which an index names, is missing
apt-ftparchive|if ! "$REAL" "$@"; then exit 1; fi; case $* in *" generate "*) sed 's/^Version: .*/Version: 9/' dists/stable/main/binary-amd64/Packages >"$TMPDIR/Packages"; xz -c "$TMPDIR/Packages" >dists/stable/main/binary-amd64/Packages.xz ;; esac|main/binary-amd64/Packages.xz does not hold main/binary-amd64/Packages
rpmsign|if ! "$REAL" "$@"; then exit 1; fi; for a; do case $a in *.rpm) truncate -s -1 "$a" ;; esac; done|fails rpm's check of digests and signature
rpmkeys|case $* in *--checksig*) "$REAL" "$@" >"$TMPDIR/checked"; s=$?; sed 's/: digests signatures OK$/: DIGESTS SIGNATURES NOT OK/' "$TMPDIR/checked"; exit $s ;; esac; exec "$REAL" "$@"|fails rpm's check of digests and signature
apt-ftparchive|if ! "$REAL" "$@"; then exit 1; fi; case $* in *" generate "*) sed -i '/debian\.tar\.xz$/d' dists/stable/main/source/Sources; xz -c dists/stable/main/source/Sources >"$TMPDIR/Sources.xz"; mv "$TMPDIR/Sources.xz" dists/stable/main/source/ ;; esac|Sources does not name deb/pool/main/c/codepages/codepages_1.0.0-1.debian.tar.xz
rpmsign|for a; do case $a in *-1.0.1-1.x86_64.rpm) rm -f "$a"; cp "$ANOTHER" "$a" ;; esac; done; exec "$REAL" "$@"|rpm/codepages-1.0.1-1.x86_64.rpm is not the release's package
CASES
}

@test "a signature dated before the key's renewal, which a client holding the renewed key refuses, is found out by reading the new repository back" {
    renewed_keyring
    cp -a "$REPO" repo
    # When the repository's InRelease was signed, before the renewal.
    export BEFORE
    BEFORE=$(signed_at "$PWD/repo/codepages.pgp" repo/deb/dists/stable/InRelease)
    [ -n "$BEFORE" ]
    found_by_read_back gnupg <<'CASES'
gpg|case $* in *--clearsign*) exec "$REAL" "${@/#--faked-system-time=*/--faked-system-time=$BEFORE!}" ;; esac; exec "$REAL" "$@"|InRelease was made before the key took its present form
CASES
}
