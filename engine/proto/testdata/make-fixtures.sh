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
