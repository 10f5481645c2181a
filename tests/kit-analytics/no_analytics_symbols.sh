#!/bin/sh
# Fails when any of the given binaries holds a usage-analytics symbol. Arguments: "label=path"
# for each binary to check. Says which binaries it checked.
set -u
status=0
if [ "$#" -eq 0 ]; then
  echo "no binary to check: neither the velmora executable nor the agent library is built"
  exit 1
fi
for argument in "$@"; do
  label=${argument%%=*}
  file=${argument#*=}
  if [ ! -f "$file" ]; then
    echo "FAIL $label: $file is not built"
    status=1
    continue
  fi
  # The symbol table, or the dynamic one of a stripped library.
  symbols=$(nm -C "$file" 2>/dev/null)
  [ -n "$symbols" ] || symbols=$(nm -C -D "$file" 2>/dev/null)
  if [ -z "$symbols" ]; then
    echo "FAIL $label: no symbols could be read from $file"
    status=1
    continue
  fi
  found=$(printf '%s\n' "$symbols" | grep -i 'analytics')
  if [ -n "$found" ]; then
    echo "FAIL $label ($file) holds analytics symbols:"
    printf '%s\n' "$found" | head -20
    status=1
  else
    echo "checked $label ($file): no analytics symbol"
  fi
done
case " $* " in
  *"agent library"*) ;;
  *) echo "the agent library is not built yet: not checked" ;;
esac
exit $status
