#!/usr/bin/python3
"""Signs a recovery challenge the way a client holding the phrase would,
independently of skav: the BIP-39 seed (python3-mnemonic), SLIP-0010 for
Ed25519 at m/44'/0'/0' (hmac), the signature with python3-cryptography.

usage: recovery_sign.py "<12 words>" <challenge base64url>
prints the 96-byte reply (challenge then signature) as unpadded base64url."""
import base64
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from mnemonic import Mnemonic


def slip10_ed25519(seed, path):
    digest = hmac.new(b"ed25519 seed", seed, hashlib.sha512).digest()
    key, chain = digest[:32], digest[32:]
    for index in path:
        data = b"\x00" + key + (index | 0x80000000).to_bytes(4, "big")
        digest = hmac.new(chain, data, hashlib.sha512).digest()
        key, chain = digest[:32], digest[32:]
    return key


def b64u_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main():
    phrase, challenge_text = sys.argv[1], sys.argv[2]
    seed = Mnemonic.to_seed(phrase)
    key = Ed25519PrivateKey.from_private_bytes(slip10_ed25519(seed, [44, 0, 0]))
    challenge = b64u_decode(challenge_text)
    reply = challenge + key.sign(challenge)
    print(base64.urlsafe_b64encode(reply).decode().rstrip("="))


if __name__ == "__main__":
    main()
