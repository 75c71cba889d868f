#!/usr/bin/env bats
# The 32-bit Windows program as shipped, read from its headers with the
# mingw-w64 objdump and from its version resource with exiftool: OBJDUMP,
# EXIFTOOL (empty where it is not installed) and CODEPAGES_WINDOWS_X86 name
# them. CODEPAGES_VERSION and CODEPAGES_DESCRIPTION are the project's own.

setup_file() {
    "$OBJDUMP" -p "$CODEPAGES_WINDOWS_X86" >"$BATS_FILE_TMPDIR/headers"
}

setup() {
    cd "$BATS_TEST_TMPDIR"
    headers="$BATS_FILE_TMPDIR/headers"
}

@test "it is a 32-bit x86 console program" {
    grep -Eq 'file format pei-i386$' "$headers"
    grep -Eq '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)$' "$headers"
    grep -Eq '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)$' "$headers"
}

@test "it needs only KERNEL32 and the C runtime" {
    dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$headers" | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
    [ "$dlls" = "kernel32.dll msvcrt.dll " ] || { echo "imports: $dlls"; return 1; }
}

# The names a DLL's table lists, up to the next DLL.
imports_from() {
    sed -n "/DLL Name: $1/,/DLL Name:/p" "$headers"
}

@test "it asks KERNEL32 for both code pages" {
    imports_from KERNEL32.dll >kernel32
    grep -Eq '[[:space:]]GetACP$' kernel32
    grep -Eq '[[:space:]]GetOEMCP$' kernel32
}

@test "it prints with the C runtime's printf" {
    imports_from msvcrt.dll | grep -Eq '[[:space:]]printf$'
}

@test "its version resource fills the Details page" {
    [ -n "${EXIFTOOL-}" ] || skip "exiftool (libimage-exiftool-perl) is not installed"
    "$EXIFTOOL" -S -FileDescription -ProductName -OriginalFileName -InternalName \
        -FileVersion -ProductVersion -FileVersionNumber -LegalCopyright "$CODEPAGES_WINDOWS_X86" >fields
    cat >expected <<FIELDS
FileDescription: $CODEPAGES_DESCRIPTION
ProductName: codepages
OriginalFileName: codepages.exe
InternalName: codepages
FileVersion: $CODEPAGES_VERSION
ProductVersion: $CODEPAGES_VERSION
FileVersionNumber: $CODEPAGES_VERSION.0
LegalCopyright: Copyright (c) 2026 The codepages authors
FIELDS
    diff expected fields
}
