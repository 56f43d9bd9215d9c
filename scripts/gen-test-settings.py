#!/usr/bin/env python3
"""Generates the test data that the repository ships in place of the data a release build brings.

Writes config/white-labels.json: the white-label edition table with 10 test editions. Every API key
value is enciphered the way the engine deciphers it: AES-256-CBC with PKCS#7 padding, the key being
the 32 ASCII characters of md5_hex(key word), the IV the first 16 characters of md5_hex(env text),
written as hexadecimal digits. The plain values are made from the bundle id and the environment text
so tests can recompute them:

    app_key    = sha256_hex("key:" + bundle_id + ":" + env)[:32]
    app_secret = sha256_hex("secret:" + bundle_id + ":" + env)
    plaintext  = app_key + "|" + app_secret          (97 bytes: seven cipher blocks)

The ciphering runs through the `openssl` command-line tool, so the output is reproducible.
Usage: scripts/gen-test-settings.py [--check]   (--check: fail when the committed file differs)
"""
import hashlib
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE = ROOT / "config" / "white-labels.json"

# (bundle word, brand name, key word, envs with a value, upper-case digits, empty canary)
EDITIONS = [
    ("aurora", "Aurora Trader", "aurora", ("canary", "prod"), False, False),
    ("aurora.uat", "Aurora Trader UAT", "aurora", ("canary", "prod"), False, False),
    ("baylin", "Baylin Securities", "baylin", ("canary", "sit", "prod"), False, False),
    ("cedar", "雪松证券", "cedar", ("canary", "prod"), True, False),
    ("dunmore", "Dunmore Markets", "dunmore", ("canary", "sit", "prod"), False, False),
    ("everest", "珠峰投资", "everest", ("canary", "prod"), False, False),
    ("fenwick", "Fenwick Invest", "fenwick", ("canary", "prod"), True, False),
    ("granite", "Granite Capital", "granite", ("canary", "prod"), False, False),
    ("granite.uat", "Granite Capital UAT", "granite", ("canary", "prod"), False, True),
    ("harbor", "港湾证券", "harbor", ("canary", "prod"), False, False),
]


def md5_hex(text: str) -> str:
    return hashlib.md5(text.encode()).hexdigest()


def sha256_hex(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def plain_value(bundle_id: str, env: str) -> str:
    return sha256_hex(f"key:{bundle_id}:{env}")[:32] + "|" + sha256_hex(f"secret:{bundle_id}:{env}")


def encipher(key_word: str, env: str, plaintext: str) -> str:
    key = md5_hex(key_word).encode().hex()
    iv = md5_hex(env)[:16].encode().hex()
    out = subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", iv],
        input=plaintext.encode(), capture_output=True, check=True).stdout
    return out.hex()


def build_table() -> str:
    editions = []
    for word, brand, key_word, envs, upper, empty_canary in EDITIONS:
        bundle_id = f"zq.pellion.{word}.desktop"
        edition = {"bundle_id": bundle_id, "brand_name": brand, "app": "pro", "key": key_word}
        for env in ("canary", "sit", "prod"):
            if env not in envs:
                continue
            if env == "canary" and empty_canary:
                edition[env] = ""
                continue
            value = encipher(key_word, env, plain_value(bundle_id, env))
            assert len(value) == 224, (bundle_id, env, len(value))
            edition[env] = value.upper() if upper else value
        editions.append(edition)
    return json.dumps(editions, ensure_ascii=False, indent=2) + "\n"


def main() -> int:
    text = build_table()
    if "--check" in sys.argv[1:]:
        if TABLE.read_text(encoding="utf-8") != text:
            print(f"{TABLE} is out of date; run {sys.argv[0]}", file=sys.stderr)
            return 1
        return 0
    TABLE.write_text(text, encoding="utf-8")
    print(f"wrote {TABLE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
