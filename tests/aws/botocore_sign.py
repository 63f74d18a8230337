"""Signs requests with botocore's SigV4Auth and compares with the signatures given.

Input (JSON file named on the command line): a list of
  {"method", "url", "headers": [[name, value], ...], "body", "service", "region", "time",
   "access_key", "secret_key", "token"}
where headers are the request's headers as sent, Authorization included. Prints one line per
request, "ok" or "mismatch: ..." with both canonical forms, and exits 0.
Exits 3 when botocore cannot be imported.
"""

import datetime
import json
import sys

try:
    import botocore.auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:
    sys.exit(3)


def fixed_datetime(when):
    class Fixed(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return when

        @classmethod
        def now(cls, tz=None):
            return when if tz is None else when.replace(tzinfo=tz)

    return Fixed


def main(path):
    with open(path, encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        when = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
        botocore.auth.datetime.datetime = fixed_datetime(when)
        sent = dict()
        headers = []
        for name, value in case["headers"]:
            sent[name.lower()] = value
            # botocore adds the date, the token and the signature itself.
            if name.lower() in ("authorization", "x-amz-date", "x-amz-security-token"):
                continue
            headers.append((name, value))
        request = AWSRequest(
            method=case["method"],
            url=case["url"],
            headers=dict(headers),
            data=case["body"].encode("utf-8"),
        )
        credentials = Credentials(case["access_key"], case["secret_key"], case["token"] or None)
        auth = botocore.auth.SigV4Auth(credentials, case["service"], case["region"])
        auth.add_auth(request)
        problems = []
        if request.headers["Authorization"] != sent.get("authorization"):
            request.context["timestamp"] = case["time"]
            problems.append(
                "authorization differs\n botocore: %s\n ours:     %s\n botocore canonical request:\n%s"
                % (request.headers["Authorization"], sent.get("authorization"),
                   auth.canonical_request(request))
            )
        if request.headers["X-Amz-Date"] != sent.get("x-amz-date"):
            problems.append("x-amz-date differs")
        if case["token"] and request.headers.get("X-Amz-Security-Token") != sent.get(
            "x-amz-security-token"
        ):
            problems.append("x-amz-security-token differs")
        host = botocore.auth._host_from_url(case["url"])
        if host != sent.get("host"):
            problems.append("host differs: botocore %s, ours %s" % (host, sent.get("host")))
        print("ok" if not problems else "mismatch: " + "; ".join(problems))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
