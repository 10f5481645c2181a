#!/bin/sh
# The shared library shows the C interface and nothing else: every defined dynamic symbol is one
# of the hc_* functions of the header, and none is a C++ name.
set -eu
library=$1
expected=$2
actual=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort)
if echo "$actual" | grep -q '^_Z'; then
    echo "C++ symbols exported:"; echo "$actual" | grep '^_Z'; exit 1
fi
if [ "$actual" != "$(sort "$expected")" ]; then
    echo "exported:"; echo "$actual"; echo "expected:"; sort "$expected"; exit 1
fi
echo "$(echo "$actual" | wc -l) symbols, as expected"
