# The owner the benches that sign in with a recovery phrase share. Source it;
# it gives:
#   write_owner VAULT PHRASE  writes user u-1, the owner, into VAULT's
#                             .skav/users, holding the recovery key of
#                             PHRASE as worked out here independently
#                             (BIP-39 seed, SLIP-0010 m/44'/0'/0')
write_owner() {
  local vault="$1" phrase="$2" pub
  mkdir -p "$vault/.skav/users/u-1"
  pub="$(/usr/bin/python3 - "$phrase" <<'PY'
import base64, hashlib, hmac, sys
from mnemonic import Mnemonic
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
seed = Mnemonic.to_seed(sys.argv[1])
i = hmac.new(b"ed25519 seed", seed, hashlib.sha512).digest()
key, chain = i[:32], i[32:]
for index in (44, 0, 0):
    i = hmac.new(chain, b"\0" + key + (index | 0x80000000).to_bytes(4, "big"), hashlib.sha512).digest()
    key, chain = i[:32], i[32:]
pub = Ed25519PrivateKey.from_private_bytes(key).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print(base64.urlsafe_b64encode(pub).decode().rstrip("="))
PY
)"
  cat > "$vault/.skav/users/u-1/profile.json" <<JSON
{"id": "u-1", "name": "U", "created_at": "2026-01-01T00:00:00Z", "invited_by": null, "owner": true,
 "credentials": [], "recovery_pubkey": "$pub", "agent_token_generation": 0}
JSON
}
