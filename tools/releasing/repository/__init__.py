"""The package repository of codepages, for apt and for dnf and zypper: one
folder, served as plain files from any web host, to which each release is
added, and which keeps every earlier one:

    codepages.pgp, codepages.asc   the signing key (with the next one, where
                                   one is named), binary for apt's Signed-By,
                                   armoured for dnf's gpgkey
    deb/                           apt's root: suite stable, component main
      pool/main/c/codepages/       every .deb and Debian source package, and
                                   codepages-archive-keyring_N_all.deb
      dists/stable/                Release, InRelease and Release.gpg, and
                                   main/binary-ARCH/Packages and
                                   main/source/Sources, each also as .xz and
                                   under by-hash/SHA256/, those of earlier
                                   Releases too
    rpm/                           dnf's and zypper's baseurl: every RPM and
                                   source RPM, signed, codepages-release-N-1.
                                   noarch.rpm, and createrepo_c's repodata/,
                                   repomd.xml signed beside it, and the files
                                   that earlier repomd.xml named

A run holds a lock on the folder that holds REPO, so that a second waits
for it (folders). It copies in the files of the release that the
repository takes, and checks the copies, which are what it publishes
(intake). It makes the new repository in a folder beside REPO, of hard
links to the old one's files, writing what it adds or changes as files of
its own (folders, apt, dnf, keyring), reads it back whole, as clients
would, against what it meant to publish (verify), writes what is new to
disk, and exchanges it with REPO in one step (renameat2's
RENAME_EXCHANGE), so that REPO is at every instant the old repository or
the new one; a run that dies leaves its folder beside REPO, which the next
run removes first (run). Nothing in REPO or in the release is followed
through a link.

Every date in the indices comes from the releases' SOURCE_DATE_EPOCH: the
same releases give the same indices, byte for byte. The signatures are
dated too (keys.signing_time), never after the moment they are made;
Ed25519 and RSA signatures are then the same each time, so that with the
same key the whole folder is.

apt's Release names no Valid-Until: a repository that nobody signs anew
every few days, as this one is signed only when a release is added, would
stop every user's apt update once that date passed; what it would guard
against, a mirror that keeps serving an old Release to hide a newer
codepages, keeps the user at a release that was once good.
"""

from .run import AfterExchange, add

__all__ = ["AfterExchange", "add"]
