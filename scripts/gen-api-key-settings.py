#!/usr/bin/env python3
"""Generates the test API key table that the repository's build settings carry.

Writes the settings "api_key_table" and "api_key_passphrases" into config/build-settings.conf
(between the marker comments, appended once when missing). A release build points MC_BUILD_SETTINGS
at a file with the real tables instead.

Each entry is enciphered the way the engine deciphers it: AES-256-CBC with PKCS#7 padding, the key
being the 32 ASCII characters of md5_hex(passphrase), the IV the first 16 characters of
md5_hex(env), written as hexadecimal digits. The plain values are made from the kind and the
environment so tests can recompute them:

    app_key    = sha256_hex("api-key:" + kind + ":" + env)[:32]
    app_secret = sha256_hex("api-secret:" + kind + ":" + env)

The ciphering runs through the `openssl` command-line tool, so the output is reproducible.
Usage: scripts/gen-api-key-settings.py [--check]   (--check: fail when the committed lines differ)
"""
import hashlib
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CONF = ROOT / "config" / "build-settings.conf"
BEGIN = "# --- API key test table (scripts/gen-api-key-settings.py) ---"
END = "# --- end of API key test table ---"

KINDS = {"pro": "pr", "qrn": "qr"}  # kind text -> table code
PASSPHRASES = {"pro": "amber-harbor-test", "qrn": "silver-meadow-test"}
ENVS = ("canary", "sit", "prod")


def md5_hex(text: str) -> str:
    return hashlib.md5(text.encode()).hexdigest()


def sha256_hex(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def plain_value(kind: str, env: str) -> str:
    return sha256_hex(f"api-key:{kind}:{env}")[:32] + "|" + sha256_hex(f"api-secret:{kind}:{env}")


def encipher(passphrase: str, env: str, plaintext: str) -> str:
    key = md5_hex(passphrase).encode().hex()
    iv = md5_hex(env)[:16].encode().hex()
    out = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", iv],
                         input=plaintext.encode(), capture_output=True, check=True).stdout
    return out.hex()


def block() -> str:
    table = {code: {env: encipher(PASSPHRASES[kind], env, plain_value(kind, env)) for env in ENVS}
             for kind, code in KINDS.items()}
    lines = [
        BEGIN,
        "# Application keys and secrets per kind and environment, enciphered; test values.",
        "api_key_table = " + json.dumps(table, separators=(",", ":")),
        "api_key_passphrases = " + json.dumps(PASSPHRASES, separators=(",", ":")),
        END,
    ]
    return "\n".join(lines) + "\n"


def main() -> int:
    text = CONF.read_text()
    wanted = block()
    if BEGIN in text:
        start = text.index(BEGIN)
        end = text.index(END, start) + len(END) + 1
        current = text[start:end]
        updated = text[:start] + wanted + text[end:]
    else:
        current = None
        updated = text + ("" if text.endswith("\n") else "\n") + "\n" + wanted
    if "--check" in sys.argv[1:]:
        if current != wanted:
            print("config/build-settings.conf: API key test table differs from the generator's", file=sys.stderr)
            return 1
        return 0
    CONF.write_text(updated)
    return 0


if __name__ == "__main__":
    sys.exit(main())
