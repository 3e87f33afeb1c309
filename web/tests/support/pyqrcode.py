# Independent reference: Debian's python3-qrcode, byte mode, level M, the mask
# given or its own choice. Reads [{"text", "mask"?}] on stdin and writes
# [{"version", "rows"}], each row as "0"/"1" text.
import json
import sys

import qrcode
import qrcode.util

out = []
for item in json.load(sys.stdin):
    q = qrcode.QRCode(version=None, error_correction=qrcode.constants.ERROR_CORRECT_M, border=0,
                      mask_pattern=item.get('mask'))
    q.add_data(qrcode.util.QRData(item['text'].encode('utf-8'), mode=qrcode.util.MODE_8BIT_BYTE))
    q.make(fit=True)
    rows = [''.join('1' if v else '0' for v in row) for row in q.get_matrix()]
    out.append({'version': q.version, 'rows': rows})
json.dump(out, sys.stdout)
