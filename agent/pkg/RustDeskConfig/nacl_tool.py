#!/usr/bin/env python3
# NaCl secretbox done independently (python3-nacl, hashlib) for the RustDesk
# store's tests.
#   open MACHINE_ID STORED         -> the inner text of a stored password
#   seal MACHINE_ID NONCE_HEX TEXT -> Base64 of a version-1 sealed record
#   hash PASSWORD SALT             -> the inner text for password and salt
import base64
import hashlib
import sys

from nacl.secret import SecretBox


def key(machine_id):
    return machine_id.strip().encode()[:32].ljust(32, b"\0")


cmd, args = sys.argv[1], sys.argv[2:]
if cmd == "open":
    stored = args[1]
    assert stored.startswith("01"), stored
    record = base64.b64decode(stored[2:], validate=True)
    assert record[0] == 1 and len(record) == 87, len(record)
    print(SecretBox(key(args[0])).decrypt(record[25:], record[1:25]).decode())
elif cmd == "seal":
    box = SecretBox(key(args[0])).encrypt(args[2].encode(), bytes.fromhex(args[1]))
    print(base64.b64encode(b"\x01" + bytes(box)).decode())
elif cmd == "hash":
    digest = hashlib.sha256((args[0] + args[1]).encode()).digest()
    print("00" + base64.b64encode(digest).decode())
else:
    sys.exit("unknown command " + cmd)
