#!/usr/bin/python3
# Makes and reads JSON Web Tokens with PyJWT for the session-token tests.
# Reads one JSON request on stdin (keys as hex, never on the command line):
#   {"op": "encode", "items": [{"alg", "key_hex", "claims", "forge"?}]}
#     -> a JSON list of tokens
#   {"op": "decode", "token", "key_hex", "algorithms"}
#     -> {"header": ..., "claims": ...} or {"error": ...}
import base64
import hashlib
import hmac
import json
import sys

import jwt


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def encode(item):
    alg, claims = item["alg"], item["claims"]
    key = bytes.fromhex(item.get("key_hex", ""))
    forge = item.get("forge", "")
    if forge == "hmac-under-rs256":
        # RS256 in the header, signed with HMAC under the secret: the
        # algorithm-confusion forgery.
        head = b64(json.dumps({"alg": "RS256", "typ": "JWT"}).encode())
        body = b64(json.dumps(claims).encode())
        sig = hmac.new(key, f"{head}.{body}".encode(), hashlib.sha256).digest()
        return f"{head}.{body}.{b64(sig)}"
    if alg == "none":
        return jwt.encode(claims, None, algorithm="none")
    if alg == "RS256":
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import rsa

        pem = rsa.generate_private_key(public_exponent=65537, key_size=2048).private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
        return jwt.encode(claims, pem, algorithm="RS256")
    return jwt.encode(claims, key, algorithm=alg)


def main():
    req = json.load(sys.stdin)
    if req["op"] == "encode":
        json.dump([encode(i) for i in req["items"]], sys.stdout)
        return
    try:
        token = req["token"]
        claims = jwt.decode(
            token,
            bytes.fromhex(req["key_hex"]),
            algorithms=req["algorithms"],
            options={"verify_exp": False, "verify_iat": False},
        )
        json.dump({"header": jwt.get_unverified_header(token), "claims": claims}, sys.stdout)
    except jwt.PyJWTError as e:
        json.dump({"error": f"{type(e).__name__}: {e}"}, sys.stdout)


main()
