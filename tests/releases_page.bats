#!/usr/bin/env bats
# tools/releases-page on a folder laid out as HOMEPAGE/releases/ is, of
# small releases of the tests' own, signed with a throwaway key: the page
# that lists them, newest first, each file with its size and SHA-256, and
# the key; LATEST; the same bytes for the same releases; the page read as
# Scoop's checkver and autoupdate read it and as Debian's uscan does,
# served from loopback; the releases it refuses; and a run that dies.

load helpers

setup_file() {
    # Every case signs releases with keys of its own; without gpg each
    # skips (setup).
    command -v gpg >/dev/null || return 0
    export GNUPGHOME=$BATS_FILE_TMPDIR/gnupg
    mkdir -m 700 "$GNUPGHOME"
    for name in Publisher Other; do
        gpg --batch --pinentry-mode loopback --passphrase '' \
            --quick-generate-key "$name <${name,,}@example.invalid>" ed25519 sign 2y 2>/dev/null
    done
    export KEY OTHER
    KEY=$(gpg --batch --with-colons --list-keys publisher@example.invalid | awk -F: '$1 == "fpr" { print $10; exit }')
    OTHER=$(gpg --batch --with-colons --list-keys other@example.invalid | awk -F: '$1 == "fpr" { print $10; exit }')
}

teardown_file() {
    gpgconf --kill gpg-agent 2>/dev/null || true
}

setup() {
    command -v gpg >/dev/null || skip "gpg (gnupg) is not installed"
    cd "$BATS_TEST_TMPDIR" || return 1
    PAGE=$BATS_TEST_DIRNAME/../tools/releases-page
}

# A test's server on loopback ends with it.
teardown() {
    local job
    for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
}

# release FOLDER VERSION [KEY]: a small release of VERSION in FOLDER, as
# tools/release lays one out, of what the page and the package managers
# read: the source tarball, the record, the two .zips with the program in
# a folder of each's own, winget's and Scoop's manifests, made from them as
# a release's are, the Debian source package's orig tarball with its
# signature, both listed, SHA256SUMS, and the signatures of the tarball and
# of SHA256SUMS, by KEY (the publisher's by default).
release() {
    local folder=$1 version=$2 key=${3:-$KEY}
    PYTHONPATH=$BATS_TEST_DIRNAME/../tools python3 - "$folder" "$version" <<'PYTHON'
import io, os, sys, tarfile, zipfile
from releasing import sums, windows_manifests
folder, version = sys.argv[1:]
epoch = 1797400000 + int(version.split(".")[-1]) * 86400
os.makedirs(os.path.join(folder, "source"))
with open(os.path.join(folder, "source", "CMakeLists.txt"), "w") as file:
    file.write(f'project(codepages\n    VERSION {version}\n    HOMEPAGE_URL "https://example.invalid/codepages"\n)\n')
with tarfile.open(os.path.join(folder, f"codepages-{version}.tar.gz"), "w:gz") as tarball:
    for name, text in (("README.md", f"the source of {version}\n"), ("LICENSE", f"The licence <of> {version} & more\n")):
        data = text.encode()
        entry = tarfile.TarInfo(f"codepages-{version}/{name}")
        entry.size = len(data)
        tarball.addfile(entry, io.BytesIO(data))
with open(os.path.join(folder, f"codepages-{version}.buildinfo"), "w") as file:
    file.write(f"Format: 1.0\nSource: codepages\nVersion: {version}\nSource-Date-Epoch: {epoch}\n")
for kind in ("win32", "win64"):
    with zipfile.ZipFile(os.path.join(folder, f"codepages-{version}-{kind}.zip"), "w") as archive:
        archive.writestr(f"codepages-{version}-{kind}/codepages.exe", f"MZ {version} {kind}")
made = windows_manifests.manifests(os.path.join(folder, "source"), version, epoch, folder, sums.sha256)
for path, data in made.items():
    os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
    with open(os.path.join(folder, path), "wb") as file:
        file.write(data)
PYTHON
    rm -r "$folder/source"
    cp "$folder/codepages-$version.tar.gz" "$folder/codepages_$version.orig.tar.gz"
    gpg --batch --yes --local-user "$key" --armor --detach-sign --output "$folder/codepages_$version.orig.tar.gz.asc" \
        "$folder/codepages_$version.orig.tar.gz"
    (cd "$folder" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS)
    for signed in "codepages-$version.tar.gz" SHA256SUMS; do
        gpg --batch --yes --local-user "$key" --armor --detach-sign --output "$folder/$signed.asc" "$folder/$signed"
    done
}

# releases FOLDER: the releases 1.0.0, 1.0.9 and 1.0.10 in FOLDER, made in
# that order, and the publisher's key, as the site keeps them.
releases() {
    mkdir -p "$1"
    for version in 1.0.0 1.0.9 1.0.10; do release "$1/$version" "$version"; done
    gpg --batch --armor --export-options export-minimal --export "$KEY" >"$1/codepages.asc"
}

# serve FOLDER: FOLDER served from loopback, at http://127.0.0.1:$port/.
serve() {
    python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$1" >server.log 2>&1 3>&- 4>&- &
    port=$(port_of server.log)
}

@test "the page lists every release, newest first, each file with its size and SHA-256, and the key's file and fingerprint; LATEST names the newest" {
    releases site/releases
    "$PAGE" site/releases >out 2>&1 || { cat out; return 1; }
    [ "$(cat site/releases/LATEST)" = 1.0.10 ]
    # Newest first, by version, not by name.
    [ "$(sed -n 's/^<h2 id="\([0-9.]*\)">.*/\1/p' site/releases/index.html | tr '\n' ' ')" = "1.0.10 1.0.9 1.0.0 " ] ||
        { grep '<h2' site/releases/index.html; return 1; }
    # Each file of each release, and nothing else, with its size and sum.
    sed -n 's|^<tr><td><a href="\([^"]*\)">[^<]*</a></td><td>\([0-9]*\)</td><td><code>\([0-9a-f]*\)</code></td></tr>$|\1 \2 \3|p' \
        site/releases/index.html | sort >listed
    (cd site/releases && find 1.* -type f -printf '%p %s ' -exec sh -c 'sha256sum <"$1" | cut -d " " -f 1' sh {} \; | sort) >files
    [ "$(grep -c . files)" -gt 30 ]
    diff files listed
    grep -q "<a href=\"codepages.asc\">codepages.asc</a>, fingerprint <code>$KEY</code>" site/releases/index.html
    [ "$(grep -c "signed by <code>$KEY</code>" site/releases/index.html)" = 3 ]
    # The licence, the newest release's, where winget's manifests say it is.
    grep -q '^<h2 id="licence">Licence</h2>$' site/releases/index.html
    grep -qx '<pre>The licence &lt;of&gt; 1.0.10 &amp; more</pre>' site/releases/index.html || { tail -n 5 site/releases/index.html; return 1; }
    grep -Eq "^LicenseUrl: '?https://example.invalid/codepages/releases/#licence'?$" \
        site/releases/1.0.10/winget/manifests/c/codepages/codepages/1.0.10/codepages.codepages.locale.en-US.yaml
}

@test "the same releases give the same page, byte for byte, whatever order and file system they were made in" {
    [ -d /dev/shm ] && [ -w /dev/shm ] || skip "no /dev/shm to write in"
    releases site/releases
    other=$(mktemp -d -p /dev/shm)
    mkdir -p "$other/releases"
    # Made newest first, then the key.
    for version in 1.0.10 1.0.9 1.0.0; do cp -r "site/releases/$version" "$other/releases/"; done
    cp site/releases/codepages.asc "$other/releases/"
    status=0
    { (umask 077 && TZ=Pacific/Kiritimati "$PAGE" site/releases) && "$PAGE" "$other/releases"; } >out 2>&1 || status=$?
    [ "$status" = 0 ] && cmp site/releases/index.html "$other/releases/index.html" && cmp site/releases/LATEST "$other/releases/LATEST" ||
        { cat out; rm -rf "$other"; return 1; }
    [ "$(stat -c %a site/releases/index.html)" = 644 ]
    rm -rf "$other"
}

@test "Scoop's checkver finds the newest version on the page, and autoupdate each .zip, its folder and its SHA-256 in SHA256SUMS, as Scoop does" {
    releases site/codepages/releases
    "$PAGE" site/codepages/releases >out 2>&1 || { cat out; return 1; }
    serve site
    # Scoop's rules: checkver's regex, its first match on the page; the
    # version put in autoupdate's URLs and folders; and the hash in the
    # file that hash.url names, found by the file's name.
    python3 - "http://127.0.0.1:$port/codepages" site/codepages/releases/1.0.10/scoop/bucket/codepages.json >scoop <<'PYTHON'
import hashlib, io, json, re, sys, urllib.request, zipfile
site, path = sys.argv[1:]
def fetch(url):
    with urllib.request.urlopen(url.replace("https://example.invalid/codepages", site)) as reply:
        return reply.read()
manifest = json.load(open(path, encoding="utf-8"))
page = fetch(manifest["checkver"]["url"]).decode()
version = re.search(manifest["checkver"]["regex"], page).group(1)
print(f"checkver: {version}")
update = manifest["autoupdate"]
for arch, entry in update["architecture"].items():
    url = entry["url"].replace("$version", version)
    data = fetch(url)
    basename = url.rsplit("/", 1)[-1]
    listing = fetch(update["hash"]["url"].replace("$version", version)).decode()
    found = re.search(r"([a-fA-F0-9]{32,128})[\x20\t]+.*" + re.escape(basename) + r"(?:[\x20\t]+\d+)?", listing)
    folder = entry["extract_dir"].replace("$version", version)
    inside = f"{folder}/{manifest['bin']}" in zipfile.ZipFile(io.BytesIO(data)).namelist()
    print(f"{arch}: {basename}, hash {'found' if found and found.group(1) == hashlib.sha256(data).hexdigest() else 'wrong'}, "
          f"{folder}/{manifest['bin']} {'inside' if inside else 'missing'}")
PYTHON
    [ "$(sed -n 's/^checkver: //p' scoop)" = "$(cat site/codepages/releases/LATEST)" ] || { cat scoop; return 1; }
    grep -qx '64bit: codepages-1.0.10-win64.zip, hash found, codepages-1.0.10-win64/codepages.exe inside' scoop || { cat scoop; return 1; }
    grep -qx '32bit: codepages-1.0.10-win32.zip, hash found, codepages-1.0.10-win32/codepages.exe inside' scoop || { cat scoop; return 1; }
    sed 's/^/# /' scoop >&3
}

@test "Debian's uscan finds the newest release on the page, and fetches it, with the source package's watch file" {
    command -v uscan >/dev/null || skip "uscan (devscripts) is not installed"
    releases site/codepages/releases
    "$PAGE" site/codepages/releases >out 2>&1 || { cat out; return 1; }
    serve site
    mkdir -p source/debian
    printf 'codepages (1.0.0-1) unstable; urgency=medium\n\n  * A release.\n\n -- A <a@example.invalid>  Mon, 14 Dec 2026 12:00:00 +0000\n' \
        >source/debian/changelog
    # The watch file as it stands, but for the site's address.
    sed "s|https://example.invalid/codepages/|http://127.0.0.1:$port/codepages/|; s|^https://[^/ ]*/[^/ ]*/|http://127.0.0.1:$port/codepages/|" \
        "$BATS_TEST_DIRNAME/../packaging/debian/watch" >source/debian/watch
    grep -q "^http://127.0.0.1:$port/codepages/releases/ " source/debian/watch || { cat source/debian/watch; return 1; }
    mkdir fetched
    (cd source && uscan --no-conf --dehs --destdir ../fetched) >dehs 2>&1 || true
    grep -q '<upstream-version>1.0.10</upstream-version>' dehs || { cat dehs; return 1; }
    cmp fetched/codepages-1.0.10.tar.gz site/codepages/releases/1.0.10/codepages-1.0.10.tar.gz || { cat dehs; return 1; }
    echo "# uscan fetched $(grep -o '<upstream-url>[^<]*' dehs | sed 's/<upstream-url>//')" >&3
}

# doc_block TEXT VERSION: the block of doc/releasing.md that holds the
# line TEXT, for VERSION, with ./site as the copy of the site.
doc_block() {
    awk -v text="$1" '/^ *```/ { if (on && found) exit; on = !on; block = ""; next }
        on { block = block $0 "\n"; if (index($0, text)) found = 1 }
        END { if (found) printf "%s", block }' "$BATS_TEST_DIRNAME/../doc/releasing.md" |
        sed "s/^ *//; s|SITE/|$PWD/site/|g; s/VERSION/$2/g"
}

@test "the Scoop bucket, kept as doc/releasing.md says, clones over plain HTTP from a static host, and a later release reaches the clone" {
    releases site/releases
    doc_block 'git init -q --bare' >make-bucket
    doc_block 'update-server-info' 1.0.9 >update-1.0.9
    doc_block 'update-server-info' 1.0.10 >update-1.0.10
    grep -q '^git -C .*/site/scoop-bucket update-server-info$' update-1.0.9 || { cat update-1.0.9; return 1; }
    export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Publisher GIT_AUTHOR_EMAIL=publisher@example.invalid
    export GIT_COMMITTER_NAME=$GIT_AUTHOR_NAME GIT_COMMITTER_EMAIL=$GIT_AUTHOR_EMAIL
    sh -e make-bucket && sh -e update-1.0.9 || { cat make-bucket update-1.0.9; return 1; }
    serve site
    git clone -q "http://127.0.0.1:$port/scoop-bucket" clone 2>cloned || { cat cloned; return 1; }
    cmp clone/bucket/codepages.json site/releases/1.0.9/scoop/bucket/codepages.json
    sh -e update-1.0.10 || { cat update-1.0.10; return 1; }
    git -C clone pull -q 2>pulled || { cat pulled; return 1; }
    cmp clone/bucket/codepages.json site/releases/1.0.10/scoop/bucket/codepages.json
    [ ! -e bucket ]
    echo "# $(git -C clone log --format=%s | tr '\n' ' ')" >&3
}

@test "a release that is not signed by the key, or not what its SHA256SUMS says, is refused, and the page stays as it was" {
    releases site/releases
    "$PAGE" site/releases >out 2>&1 || { cat out; return 1; }
    cp site/releases/index.html site/releases/LATEST .
    # how the newest release is broken | what is said
    while IFS='|' read -r broken said; do
        rm -rf site/releases/1.0.11 && release site/releases/1.0.11 1.0.11
        folder=site/releases/1.0.11
        case $broken in
        unsigned) rm "$folder/SHA256SUMS.asc" ;;
        another-key) release site/releases/1.0.11-other 1.0.11 "$OTHER" && rm -rf "$folder" && mv site/releases/1.0.11-other "$folder" ;;
        tarball-by-another-key) gpg --batch --yes --local-user "$OTHER" --armor --detach-sign --output "$folder/codepages-1.0.11.tar.gz.asc" "$folder/codepages-1.0.11.tar.gz" ;;
        changed) echo changed >>"$folder/codepages-1.0.11-win64.zip" ;;
        stray) echo stray >"$folder/notes.txt" ;;
        linked) mv "$folder/codepages-1.0.11-win32.zip" outside.zip && ln -s "$PWD/outside.zip" "$folder/codepages-1.0.11-win32.zip" ;;
        esac
        status=0
        "$PAGE" site/releases >out 2>&1 || status=$?
        [ "$status" = 1 ] && grep -qF "$said" out || { echo "$broken: status $status"; cat out; return 1; }
        cmp index.html site/releases/index.html && cmp LATEST site/releases/LATEST || { echo "$broken: the page changed"; return 1; }
        echo "# $broken: $(cat out)" >&3
    done <<'CASES'
unsigned|1.0.11 is not signed: it holds no SHA256SUMS.asc
another-key|1.0.11/SHA256SUMS.asc is not a good signature of SHA256SUMS by a key of codepages.asc
tarball-by-another-key|1.0.11/codepages-1.0.11.tar.gz.asc is not a good signature of codepages-1.0.11.tar.gz by a key of codepages.asc
changed|1.0.11/codepages-1.0.11-win64.zip does not match SHA256SUMS
stray|1.0.11 holds notes.txt, which its SHA256SUMS does not list
linked|codepages-1.0.11-win32.zip is a link or not a regular file
CASES
}

@test "each file of the page is on disk, under a name of its own, before it is renamed into place" {
    command -v strace >/dev/null || skip "strace is not installed"
    releases site/releases
    strace -f -y -qq -o trace -e trace=fsync,fdatasync,rename,renameat,renameat2 "$PAGE" site/releases >out 2>&1 ||
        { cat out; return 1; }
    for name in index.html LATEST; do
        # The temporary file's name, as it is renamed into place.
        temporary=$(sed -n "s|^[0-9]* *rename[a-z0-9]*(.*\"\([^\"]*/\.$name\.[^\"]*\)\", .*\"[^\"]*/$name\").*|\1|p" trace)
        [ -n "$temporary" ] || { echo "$name: not renamed into place"; cat trace; return 1; }
        awk -v file="$(realpath "$(dirname "$temporary")")/$(basename "$temporary")" '
            index($0, "fsync(") && index($0, "<" file ">") { synced = 1 }
            /rename/ && index($0, file) { exit !synced }' trace ||
            { echo "$name: renamed before it was synced"; cat trace; return 1; }
    done
}

@test "a run that dies between its two files leaves each whole, the old or the new, and the next run completes both" {
    command -v strace >/dev/null || skip "strace is not installed"
    releases site/releases
    "$PAGE" site/releases >out 2>&1 || { cat out; return 1; }
    cp site/releases/index.html site/releases/LATEST .
    release site/releases/1.0.11 1.0.11
    # Killed at its second rename, LATEST's.
    status=0
    strace -qq -o /dev/null -e inject=rename:signal=KILL:when=2 "$PAGE" site/releases >out 2>&1 || status=$?
    [ "$status" -ne 0 ] || { cat out; return 1; }
    cmp LATEST site/releases/LATEST
    grep -q '<h2 id="1.0.11">' site/releases/index.html
    "$PAGE" site/releases >out 2>&1 || { cat out; return 1; }
    [ "$(cat site/releases/LATEST)" = 1.0.11 ]
    [ -z "$(find site/releases -maxdepth 1 -name '.*' -newer LATEST)" ] || { ls -A site/releases; return 1; }
}
