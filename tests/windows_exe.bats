#!/usr/bin/env bats
# A Windows program as built, CODEPAGES_WINDOWS_EXE, read from its headers
# with the mingw-w64 objdump, OBJDUMP, whose name for its file format is
# CODEPAGES_WINDOWS_FORMAT (pei-i386 for the 32-bit program we ship); from
# its manifest with wrestool and python3; and from its version resource with
# exiftool. EXIFTOOL, WRESTOOL and PYTHON3 are empty where they are not
# installed. CODEPAGES_VERSION and CODEPAGES_DESCRIPTION are the project's own.

setup_file() {
    "$OBJDUMP" -p "$CODEPAGES_WINDOWS_EXE" >"$BATS_FILE_TMPDIR/headers"
}

setup() {
    cd "$BATS_TEST_TMPDIR"
    headers="$BATS_FILE_TMPDIR/headers"
}

@test "it is a console program of its architecture" {
    grep -Eq "file format $CODEPAGES_WINDOWS_FORMAT\$" "$headers"
    case $CODEPAGES_WINDOWS_FORMAT in
    pei-i386) magic='010b[[:space:]]+\(PE32\)' ;;
    pei-x86-64) magic='020b[[:space:]]+\(PE32\+\)' ;;
    esac
    grep -Eq "^Magic[[:space:]]+$magic\$" "$headers"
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

@test "it has the PE flags of a console program that Visual Studio links" {
    sed -n '/^DllCharacteristics/,/^[^[:space:]]/p' "$headers" | sed -n 's/^[[:space:]]\{1,\}//p' | sort >flags
    for flag in DYNAMIC_BASE NX_COMPAT TERMINAL_SERVICE_AWARE; do
        grep -qx "$flag" flags || { echo "no $flag in: $(cat flags)"; return 1; }
    done
    # A program that may be loaded anywhere needs its relocations.
    grep -Eq '^Entry 5 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Base Relocation Directory' "$headers"
}

@test "its manifest runs it as invoker on Windows Vista to 11, and sets no code page" {
    [ -n "${WRESTOOL-}" ] || skip "wrestool (icoutils) is not installed"
    [ -n "${PYTHON3-}" ] || skip "python3 is not installed"
    # The one manifest that Windows reads when it starts a program: type
    # RT_MANIFEST (24), name CREATEPROCESS_MANIFEST_RESOURCE_ID (1).
    "$WRESTOOL" -l -t 24 "$CODEPAGES_WINDOWS_EXE" >resources
    [ "$(wc -l <resources)" -eq 1 ] && grep -q -- '--name=1 ' resources || { cat resources; return 1; }
    "$WRESTOOL" -x --raw -t 24 -n 1 "$CODEPAGES_WINDOWS_EXE" >manifest
    # What Windows acts on, one line a setting, from the parsed XML. Any
    # other element is printed too and fails the test: above all
    # activeCodePage, which would make GetACP answer the manifest's code
    # page instead of the system's.
    "$PYTHON3" - manifest >settings <<'PYTHON'
import sys, xml.etree.ElementTree as ET
known = {"assembly", "trustInfo", "security", "requestedPrivileges", "compatibility", "application"}
for element in ET.parse(sys.argv[1]).iter():
    name = element.tag.rsplit("}", 1)[-1]
    if name == "requestedExecutionLevel":
        print(name, element.get("level"), element.get("uiAccess"))
    elif name == "supportedOS":
        print(name, element.get("Id"))
    elif name not in known:
        print("unexpected", name, (element.text or "").strip())
PYTHON
    diff - settings <<'SETTINGS'
requestedExecutionLevel asInvoker false
supportedOS {e2011457-1546-43c5-a5fe-008deee3d3f0}
supportedOS {35138b9a-5d96-4fbd-8e2d-a2440225f93a}
supportedOS {4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}
supportedOS {1f676c76-80e1-4239-95bb-83d0f6d0da78}
supportedOS {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}
SETTINGS
}

@test "its version resource fills the Details page" {
    [ -n "${EXIFTOOL-}" ] || skip "exiftool (libimage-exiftool-perl) is not installed"
    "$EXIFTOOL" -S -FileDescription -ProductName -OriginalFileName -InternalName \
        -FileVersion -ProductVersion -FileVersionNumber -LegalCopyright "$CODEPAGES_WINDOWS_EXE" >fields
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
