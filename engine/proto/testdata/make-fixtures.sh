#!/bin/sh
# Encodes every <Message>.txtpb here into <Message>.bin with protoc, the reference encoder the
# decoding tests are checked against. Run it after changing a text file; commit both.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
schema=$(dirname "$here")
for text in "$here"/*.txtpb; do
  name=$(basename "$text" .txtpb)
  case "$name" in
    APIResponse|Error|Heartbeat) type="gateway.$name" file=gateway.proto ;;
    *) type="zq.quote.gateway.$name" file=gateway_quote.proto ;;
  esac
  protoc -I"$schema" -I/usr/include --encode="$type" "$file" < "$text" > "$here/$name.bin"
done

# Fuzz seeds: each fixture behind one byte, the index of its type in proto_fuzz.cpp's list.
repo=$(cd "$schema/../.." && pwd)
corpus="$repo/fuzz/corpus/proto"
mkdir -p "$corpus"
i=0
for type in $(sed -n '/type_names\[\] = {/,/};/p' "$repo/fuzz/proto_fuzz.cpp" | grep -o '"[A-Za-z.]*"' | tr -d '"'); do
  name=${type##*.}
  if [ -f "$here/$name.bin" ]; then
    { printf "\\$(printf %03o "$i")"; cat "$here/$name.bin"; } > "$corpus/$name.bin"
  fi
  i=$((i + 1))
done
