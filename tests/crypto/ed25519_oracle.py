# Edwards25519 arithmetic in plain Python, as an oracle for the group layer:
# reads commands on argv, prints one result line per command.
#   base A          -> enc(A*B)
#   mul A P         -> enc(A*P)
#   add P Q / sub P Q
#   reduce W        -> W (64 bytes, little-endian) mod L, 32 bytes
#   torsion P       -> enc(P + T), T the point of order 2
# Numbers and points are hex; scalars little-endian.
import sys

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
I = pow(2, (p - 1) // 4, p)


def inv(x):
    return pow(x, p - 2, p)


def xrecover(y, sign):
    xx = (y * y - 1) * inv(d * y * y + 1) % p
    x = pow(xx, (p + 3) // 8, p)
    if (x * x - xx) % p != 0:
        x = x * I % p
    if (x * x - xx) % p != 0:
        raise ValueError("not on curve")
    if x & 1 != sign:
        x = p - x
    return x


def decode(h):
    b = bytes.fromhex(h)
    n = int.from_bytes(b, "little")
    y = n & ((1 << 255) - 1)
    if y >= p:
        raise ValueError("non-canonical")
    return (xrecover(y, n >> 255), y)


def encode(P):
    x, y = P
    return (y | ((x & 1) << 255)).to_bytes(32, "little").hex()


def add(P, Q):
    x1, y1 = P
    x2, y2 = Q
    t = d * x1 * x2 * y1 * y2 % p
    return ((x1 * y2 + x2 * y1) * inv(1 + t) % p, (y1 * y2 + x1 * x2) * inv(1 - t) % p)


def mul(k, P):
    R = (0, 1)
    while k:
        if k & 1:
            R = add(R, P)
        P = add(P, P)
        k >>= 1
    return R


By = 4 * inv(5) % p
B = (xrecover(By, 0), By)


def scalar(h):
    return int.from_bytes(bytes.fromhex(h), "little")


args = sys.argv[1:]
out = []
while args:
    op = args.pop(0)
    if op == "base":
        out.append(encode(mul(scalar(args.pop(0)), B)))
    elif op == "mul":
        k = scalar(args.pop(0))
        out.append(encode(mul(k, decode(args.pop(0)))))
    elif op in ("add", "sub"):
        P = decode(args.pop(0))
        Q = decode(args.pop(0))
        if op == "sub":
            Q = (p - Q[0], Q[1])
        out.append(encode(add(P, Q)))
    elif op == "reduce":
        out.append((scalar(args.pop(0)) % L).to_bytes(32, "little").hex())
    elif op == "torsion":
        out.append(encode(add(decode(args.pop(0)), (0, p - 1))))
    else:
        raise SystemExit("unknown op " + op)
print("\n".join(out))
