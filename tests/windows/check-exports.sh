#!/usr/bin/env bash
# Reads the export and import tables back from the built Wyvelle.dll:
# module name "Wyvelle.dll", ordinals 1 to 4 and nothing else, no exported names, and only
# system DLLs imported (no runtime DLL of the compiler).
set -uo pipefail
objdump=$1
dll=$2
dump=$("$objdump" -p "$dll") || { echo "FAIL: $objdump -p $dll"; exit 1; }
fail=0
check() { # check <description> <condition result>
    if [ "$2" = 0 ]; then echo "ok:   $1"; else echo "FAIL: $1"; fail=1; fi
}

exports=$(awk '/^The Export Tables/ { on = 1 } /^(PE File Base Relocations|The Function Table|There is a)/ { on = 0 } on' <<<"$dump")
grep -Eq '^Name[[:space:]]+[0-9a-f]+ Wyvelle\.dll$' <<<"$exports"; check 'module name Wyvelle.dll' $?
grep -Eq '^Ordinal Base[[:space:]]+1$' <<<"$exports"; check 'ordinal base 1' $?
grep -Eq 'Export Address Table[[:space:]]+0+4$' <<<"$exports"; check 'four functions' $?
grep -Eq '\[Name Pointer/Ordinal\] Table[[:space:]]+0+$' <<<"$exports"; check 'no names' $?
ordinals=$(grep -Eo '\+base\[ *[0-9]+\]' <<<"$exports" | grep -Eo '[0-9]+' | tr '\n' ' ')
[ "$ordinals" = "1 2 3 4 " ]; check "ordinals 1 2 3 4 (found: $ordinals)" $?
# A named export would show as "[ n] Name" lines below the ordinal table.
named=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$exports" | grep -Ec '^\s+\[ *[0-9]+\]')
[ "$named" = 0 ]; check "no name entries (found $named)" $?

imports=$(grep -E '^\s*DLL Name:' <<<"$dump" | sed -E 's/.*DLL Name: //' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
echo "imports: $imports"
bad=$(tr ' ' '\n' <<<"$imports" | grep -E '^(libgcc|libstdc|libwinpthread|libssp|libgomp|libatomic|libquadmath|mingw)' | tr '\n' ' ')
[ -z "$bad" ]; check "no runtime DLL of the compiler imported (found: ${bad:-none})" $?
for sys in kernel32.dll msvcrt.dll winmm.dll; do
    grep -qw "$sys" <<<"$imports"; check "imports $sys" $?
done
allowed='^(kernel32|msvcrt|winmm|user32|advapi32|ntdll)\.dll$'
other=$(tr ' ' '\n' <<<"$imports" | grep -v '^$' | grep -Ev "$allowed" | tr '\n' ' ')
[ -z "$other" ]; check "nothing but system DLLs imported (other: ${other:-none})" $?
exit $fail
