#!/usr/bin/env python3
"""Release signing for the end-to-end update tests, as the release tooling does it.

update_sign.py keygen KEYFILE               writes a raw Ed25519 seed; prints the public key (base64)
update_sign.py manifest KEYFILE VERSION ARCHIVE OUT
    writes the signed envelope of a manifest naming ARCHIVE as the macOS release
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

PRIMARY = "updates.vesk.app"


def url(version, platform):
    return f"https://{PRIMARY}/win/updates/VESK-{version}-{platform}.tar.gz"


def main():
    cmd = sys.argv[1]
    if cmd == "keygen":
        seed = os.urandom(32)
        with open(sys.argv[2], "wb") as f:
            f.write(seed)
        pub = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        print(base64.b64encode(pub).decode())
        return
    keyfile, version, archive, out = sys.argv[2:6]
    with open(keyfile, "rb") as f:
        key = Ed25519PrivateKey.from_private_bytes(f.read())
    with open(archive, "rb") as f:
        data = f.read()
    manifest = {"schema": 1, "releases": {
        "macos": {"version": version, "url": url(version, "macOS-arm64"), "bytes": len(data),
                  "sha256": hashlib.sha256(data).hexdigest()},
        "windows": {"version": version, "url": url(version, "Windows-x64"), "bytes": 1,
                    "sha256": "0" * 64},
    }}
    payload = json.dumps(manifest, separators=(",", ":")).encode()
    env = {"payload": base64.b64encode(payload).decode(),
           "signature": base64.b64encode(key.sign(payload)).decode()}
    with open(out, "w") as f:
        json.dump(env, f)


if __name__ == "__main__":
    main()
