#!/usr/bin/env python3
# Puts one object into the masters' secret store the way an operator's tool
# would: an HTTPS PUT signed with a master's access key ("NUVRA-HMAC-SHA256"),
# the store's certificate as the only trusted root. The test puts the
# seeder's manifest this way.
#
#   NUVRA_KEY_ID=... NUVRA_SECRET=... store_put.py CA_FILE BASE_URL KEY FILE
import datetime
import hashlib
import hmac
import http.client
import os
import ssl
import sys
import urllib.parse

SCHEME = "NUVRA-HMAC-SHA256"
SCOPE = "/cluster/secret_store/nuvra_request"


def main(ca, base, key, path):
    body = open(path, "rb").read()
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    digest = hashlib.sha256(body).hexdigest()
    headers = {
        "date": now.strftime("%a, %d %b %Y %H:%M:%S UTC"),
        "x-nuvra-content-length": str(len(body)),
        "x-nuvra-content-modtime": now.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "x-nuvra-content-sha256": digest,
    }
    url = urllib.parse.urlsplit(base.rstrip("/") + "/" + key)
    signed = sorted(headers)
    canonical = "\n".join([
        "PUT", url.path, "",
        "".join("%s:%s\n" % (name, headers[name]) for name in signed),
        ";".join(signed), digest])
    scope = now.strftime("%Y%m%d") + SCOPE
    to_sign = "\n".join([SCHEME, now.strftime("%Y%m%dT%H%M%SZ"), scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    signature = hmac.new(os.environ["NUVRA_SECRET"].encode(), to_sign.encode(),
                         hashlib.sha256).hexdigest()
    headers["Authorization"] = "%s Credential=%s/%s,SignedHeaders=%s,Signature=%s" % (
        SCHEME, os.environ["NUVRA_KEY_ID"], scope, ";".join(signed), signature)
    headers["Content-MD5"] = hashlib.md5(body).hexdigest()
    context = ssl.create_default_context(cafile=ca)
    conn = http.client.HTTPSConnection(url.hostname, url.port, context=context, timeout=30)
    conn.request("PUT", url.path, body=body, headers=headers)
    answer = conn.getresponse()
    text = answer.read().decode(errors="replace")
    if not 200 <= answer.status < 300:
        sys.exit("store_put: %s %s: %d %s" % (url.path, key, answer.status, text.strip()))


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: store_put.py CA_FILE BASE_URL KEY FILE")
    main(*sys.argv[1:])
