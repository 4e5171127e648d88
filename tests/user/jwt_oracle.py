# An independent EdDSA JWT implementation (PyJWT over python3-cryptography)
# for the token tests:
#   verify <public key, unpadded base64url> <token>   prints the payload JSON
#   sign <seed hex> <payload JSON>                     prints a token
import base64
import json
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main():
    if sys.argv[1] == "verify":
        key = Ed25519PublicKey.from_public_bytes(unb64url(sys.argv[2]))
        claims = jwt.decode(sys.argv[3], key, algorithms=["EdDSA"],
                            options={"verify_aud": False, "verify_iat": False})
        print(json.dumps(claims, sort_keys=True))
    elif sys.argv[1] == "sign":
        key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
        print(jwt.encode(json.loads(sys.argv[3]), key, algorithm="EdDSA"))


main()
