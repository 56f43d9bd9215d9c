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

# The text channel's bodies (their .bin files are made by the build, not kept here): each seed is
# the index of its type in proto_fuzz.cpp's list, then protoc's bytes. The three are the list's
# last entries, and the Base64 seeds use the three indexes after the list, so a body's Base64
# index is its own plus 3.
for name in MarketTime QuoteChange Article; do
  i=$(sed -n '/type_names\[\] = {/,/};/p' "$repo/fuzz/proto_fuzz.cpp" | grep -o '"[A-Za-z_.]*"' | grep -n "\"text_push.$name\"" | cut -d: -f1)
  i=$((i - 1))
  b=$((i + 3))
  bytes=$(mktemp)
  protoc -I"$schema" --encode="text_push.$name" text_push.proto < "$here/text/$name.txtpb" > "$bytes"
  { printf "\\$(printf %03o "$i")"; cat "$bytes"; } > "$corpus/text_$name.bin"
  { printf "\\$(printf %03o "$b")"; base64 -w0 "$bytes"; } > "$corpus/text_${name}_base64.bin"
  rm -f "$bytes"
done
