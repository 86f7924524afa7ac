#!/bin/sh
# Fails when an object file built with instruction-set flags (*_sse41.cpp.o, *_avx2.cpp.o, *_avx512.cpp.o) in the library
# archive defines a weak or unique symbol: the linker may pick such a copy of an inline or template
# function for callers on processors without those instructions. DW.ref.__gxx_personality_v0 is left out:
# it is data, the address of the C++ unwinding routine, the same in every object that has cleanups.
# Usage: kernel_symbols.sh NM ARCHIVE
nm_tool=$1
archive=$2
members=$("$nm_tool" -A "$archive" 2>/dev/null | awk -F: '$2 ~ /_(sse41|avx2|avx512)\.cpp\.o$/ {print $2}' | sort -u)
if [ -z "$members" ]; then
    echo "no instruction-set objects found in $archive"
    exit 1
fi
echo "checked:" $members
weak=$("$nm_tool" -A -C "$archive" | awk '{split($1, at, ":")} at[2] ~ /_(sse41|avx2|avx512)\.cpp\.o$/ && NF >= 3 && ($2 == "W" || $2 == "V" || $2 == "u") && $3 != "DW.ref.__gxx_personality_v0"')
if [ -n "$weak" ]; then
    echo "weak symbols defined in instruction-set objects:"
    echo "$weak"
    exit 1
fi
echo "no weak symbols"
