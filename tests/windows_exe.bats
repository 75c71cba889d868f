#!/usr/bin/env bats
# The 32-bit Windows program as shipped, read from its headers with the
# mingw-w64 objdump: OBJDUMP and CODEPAGES_WINDOWS_X86 name both.

setup_file() {
    "$OBJDUMP" -p "$CODEPAGES_WINDOWS_X86" >"$BATS_FILE_TMPDIR/headers"
}

setup() {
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
