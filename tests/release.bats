#!/usr/bin/env bats
# What tools/release refuses, before it builds anything: each case runs it
# in a git repository of the test's own, which holds the script and a
# CMakeLists.txt with a version. .ci/run makes whole releases and compares
# them.

setup() {
    command -v git >/dev/null || skip "git is not installed"
    cd "$BATS_TEST_TMPDIR"
    export GIT_CEILING_DIRECTORIES=$BATS_TEST_TMPDIR  # no repository around it counts
    mkdir -p repo/tools
    cp "$BATS_TEST_DIRNAME/../tools/release" repo/tools/
    printf 'project(codepages\n    VERSION 9.8.7)\n' >repo/CMakeLists.txt
    git -C repo init -q
    git -C repo add .
    git -C repo -c user.name=test -c user.email=test@example.invalid commit -qm release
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

@test "outside a git checkout it says so" {
    rm -rf repo/.git
    status=0
    repo/tools/release dist >out 2>err || status=$?
    [ "$status" -ne 0 ]
    grep -q 'not a git checkout' err || { cat err; return 1; }
    [ ! -e dist ]
}
