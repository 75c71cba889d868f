"""Making, recording and checking a release of codepages.

tools/release is the command; each module here is one concern of it:
source (the commit, its version and tarball), packages (building every
package from a tarball), toolchain and dpkg (which Debian packages the build
used), record (the .buildinfo), sums (SHA256SUMS), signatures (gpg),
release and check (the two ways through them), sysroot (the pinned
Debian C libraries that the shipped Linux programs are built against), and
sbom (the CycloneDX bill of materials of a release).
"""
