#!/usr/bin/env bash
# Reads the export and import tables back from the built Wyvelle.dll:
# module name "Wyvelle.dll", ordinals 1 to 28 and 35 to 38 and nothing else (29 to 34 are
# another extension's to take), 1 to 4 without names, the others under exactly their C names (no
# decoration), and only system DLLs imported (no runtime DLL of the compiler).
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
# The counts are printed in hexadecimal: the address table runs to ordinal 38, 28 entries named.
grep -Eq 'Export Address Table[[:space:]]+0+26$' <<<"$exports"; check 'an address table to ordinal 38' $?
grep -Eq '\[Name Pointer/Ordinal\] Table[[:space:]]+0+1c$' <<<"$exports"; check 'twenty-eight names' $?
ordinals=$(sed -n -E 's/^[[:space:]]+\[ *[0-9]+\] \+base\[ *([0-9]+)\] +0*([0-9a-f]+) Export RVA$/\1 \2/p' <<<"$exports" |
    awk '$2 != "0" { print $1 }' | tr '\n' ' ')
[ "$ordinals" = "$(seq -s ' ' 1 28) $(seq -s ' ' 35 38) " ]; check "ordinals 1 to 28 and 35 to 38 (found: $ordinals)" $?
# Each name line is "[index] Name", the index counting from the ordinal base: ordinal - 1.
named=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$exports" |
    sed -n -E 's/^[[:space:]]+\[ *([0-9]+)\] (.*)$/\1 \2/p' |
    while read -r index name; do echo "$((index + 1)) $name"; done | sort -n | tr '\n' ';')
expected=''
ordinal=5
for name in FecGetTickCount FecEncoderSetSinkFunction FecEncoderSetStreamTag FecEncoderInit \
    FecEncoderSendFrame FecEncoderClose FecEncoderSetClock FecEncoderSetLatency FecEncoderFlush \
    FecEncoderPoll FecEncoderGetStats FecEncoderSetOption FecDecoderInit FecDecoderClose \
    FecDecoderReceive FecDecoderGetFrame FecDecoderGetFrameInfo FecDecoderSetClock \
    FecDecoderSetLatency FecDecoderPoll FecDecoderGetStats FecDecoderSetOption FecEncoderSetKey \
    FecDecoderSetKey 35 FecDecoderGetReport FecFitLinkModel FecPredictLoss FecChooseCode; do
    case $name in
    [0-9]*) ordinal=$name; continue ;;
    esac
    expected+="$ordinal $name;"
    ordinal=$((ordinal + 1))
done
[ "$named" = "$expected" ]; check "names at ordinals 5 to 28 and 35 to 38 only, exactly the C names" $?
[ "$named" = "$expected" ] || { echo "  expected: $expected"; echo "  found:    $named"; }
# The 32 entries are 32 different functions: no name shares an address with an ordinal-only one.
rvas=$(sed -n -E 's/^[[:space:]]+\[ *[0-9]+\] \+base\[ *[0-9]+\] +0*([0-9a-f]+) Export RVA$/\1/p' <<<"$exports" |
    grep -vx 0 | sort -u | wc -l)
[ "$rvas" = 32 ]; check "32 distinct addresses (found $rvas)" $?
# A forwarded export would send a caller into another DLL.
! grep -q 'Forwarder RVA' <<<"$exports"; check 'no forwarders' $?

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
