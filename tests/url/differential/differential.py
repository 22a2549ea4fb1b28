#!/usr/bin/env python3
"""Differential test: mutations of the WPT URL inputs through this parser and through whatwg-url.

whatwg-url (the URL Standard's reference implementation) is installed with npm into a folder of
the build tree on first use. Without node, npm or the registry the test is skipped (exit 77).
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys

SKIP = 77
PACKAGE = "whatwg-url@17.3.0"

TOKENS = [
    "/", "//", "\\", ":", "@", "?", "#", "%", "%2e", "%2E", ".", "..", "[", "]", "::", " ", "\t",
    "\n", "\x00", "\x1f", "\x7f", "^", "|", "<", "`", "{", "'", '"', "0x", "0", "1", "255", "256",
    "4294967295", "65535", "65536", "1.2.3.4", "C:", "c|", "xn--", "xn--zca", "localhost", "a", "Z",
    "\u00df", "\u00fc", "\u00e9", "\u00ad", "\u200d", "\u3002", "\uff0e", "\uff10", "\u0130",
    "\U0001f4a9", "\ufffd",
]
SCHEMES = ["http", "https", "HTTP", "ws", "wss", "ftp", "file", "sc", "mailto", "data", "javascript",
           "not-special", "a+b"]

# Code points for "xn--" labels, by how the label rules treat them once decoded. Each is stable
# across Unicode versions, so that ICU and whatwg-url's tables agree whatever their ages.
LABEL_CODE_POINTS = {
    "control": [chr(c) for c in range(0x80, 0xA0)],
    "unassigned": ["\u0378", "\u0379", "\u0380", "\u0383", "\u038b", "\u03a2", "\ufdd0",
                   "\ufdef", "\ufffe", "\uffff", "\U0001fffe", "\U0010ffff", "\U000e0000"],
    "disallowed": ["\u2028", "\u2029", "\ufff9", "\ufffc", "\ufffd", "\ue000", "\uf8ff",
                   "\U000f0000", "\U000e0001", "\ud800", "\udfff"],
    "mapped": ["\u00a0", "\u00c0", "\u00de", "\u0130", "\u2488", "\u3000", "\u212b", "\uff21"],
    "ignored": ["\u00ad", "\u200b", "\u2060", "\ufeff", "\u034f"],
    "combining": ["\u0301", "\u0327", "\u0308"],
    "joiner": ["\u200c", "\u200d"],
    "bidi": ["\u05d0", "\u0627", "\u0661", "\u06f1"],
    "valid": ["\u00df", "\u00fc", "\u00e9", "\u03c3", "\u0915\u094d", "\u4e2d"],
}
# What the rest of the host holds: ASCII only (no domain to ASCII at all) or something that
# sends the whole host through it.
HOST_TAILS = ["example", "xn--zca", "\u00e9", "%C3%A9", "\u00df.example", "example\u3002", "x\uff0ey",
              "\u00ad"]


def encoded_label(rng):
    """An "xn--" label that decodes to letters and code points of one or two classes."""
    text = "".join(rng.choice("abz09-") for _ in range(rng.randint(0, 2)))
    for _ in range(rng.randint(1, 2)):
        cls = rng.choice(sorted(LABEL_CODE_POINTS))
        cp = rng.choice(LABEL_CODE_POINTS[cls])
        text = text[:rng.randint(0, len(text))] + cp + text[rng.randint(0, len(text)):]
    if rng.random() < 0.2:
        text = "a\u0301" + text  # decomposed: not NFC
    try:
        encoded = text.encode("punycode", "surrogatepass").decode("ascii")
    except UnicodeError:
        encoded = "a-" + text.encode("utf-8", "surrogatepass").hex()
    return rng.choice(["xn--", "XN--", "Xn--"]) + encoded


def encoded_label_cases(count, rng):
    cases = []
    for _ in range(count):
        label = encoded_label(rng)
        tail = rng.choice(HOST_TAILS)
        host = f"{label}.{tail}" if rng.random() < 0.7 else f"{tail}.{label}"
        scheme = rng.choice(["http", "https", "ws", "ftp", "file", "sc"])
        cases.append({"input": f"{scheme}://{host}/p", "base": None})
    return cases


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def install_oracle(work):
    marker = os.path.join(work, "node_modules", "whatwg-url", "package.json")
    if os.path.exists(marker):
        return
    os.makedirs(work, exist_ok=True)
    try:
        subprocess.run(["npm", "install", "--prefix", work, "--no-audit", "--no-fund", "--no-save",
                        "--loglevel=error", "--fetch-timeout=30000", "--fetch-retries=1", PACKAGE], check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError) as error:
        skip(f"cannot install {PACKAGE} with npm: {error}")
    if not os.path.exists(marker):
        skip(f"{PACKAGE} did not install")


def mutate(text, rng):
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(6)
        pos = rng.randint(0, len(text))
        if op == 0:
            text = text[:pos] + rng.choice(TOKENS) + text[pos:]
        elif op == 1 and text:
            text = text[:pos] + text[pos + rng.randint(1, 3):]
        elif op == 2 and text:
            text = text[:pos] + rng.choice(TOKENS) + text[pos + 1:]
        elif op == 3 and text:
            end = rng.randint(pos, len(text))
            text = text[:end] + text[pos:end] + text[end:]
        elif op == 4:
            colon = text.find(":")
            text = rng.choice(SCHEMES) + (text[colon:] if colon >= 0 else ":" + text)
        elif text:
            i = rng.randrange(len(text))
            text = text[:i] + text[i].swapcase() + text[i + 1:]
    return text


def token_string(rng):
    return "".join(rng.choice(TOKENS + ["p", "v1", "x=1", "&"]) for _ in range(rng.randint(0, 5)))


def make_cases(data_dir, count, seed):
    with open(os.path.join(data_dir, "urltestdata.json"), encoding="utf-8") as f:
        wpt = [c for c in json.load(f) if isinstance(c, dict)]
    bases = sorted({c["base"] for c in wpt if c.get("base")})
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        source = rng.choice(wpt)
        roll = rng.random()
        base = source.get("base") if roll < 0.6 else (None if roll < 0.8 else rng.choice(bases))
        case = {"input": mutate(source["input"], rng), "base": base}
        if rng.random() < 0.3:
            case["pathname"] = token_string(rng)
        if rng.random() < 0.3:
            case["search"] = token_string(rng)
        cases.append(case)
    # Labels whose decoding the label rules refuse, alone and beside labels that need IDNA.
    cases.extend(encoded_label_cases(count // 4, rng))
    return cases


def run(command, lines, env=None):
    result = subprocess.run(command, input="".join(lines), capture_output=True, text=True,
                            encoding="utf-8", env=env, timeout=600)
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed ({result.returncode}): {result.stderr[-2000:]}")
    return result.stdout.splitlines()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--count", type=int, default=4000)
    parser.add_argument("--seed", type=int, default=20261217)
    args = parser.parse_args()

    for tool in ("node", "npm"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    install_oracle(args.work)

    cases = make_cases(args.data, args.count, args.seed)
    lines = [json.dumps(c) + "\n" for c in cases]
    env = dict(os.environ, NODE_PATH=os.path.join(args.work, "node_modules"))
    oracle = os.path.join(os.path.dirname(os.path.abspath(__file__)), "oracle.js")
    expected = run(["node", oracle], lines, env)
    actual = run([args.cli], lines)
    if len(expected) != len(cases) or len(actual) != len(cases):
        sys.exit(f"output lengths differ: {len(cases)} cases, {len(expected)} from whatwg-url, "
                 f"{len(actual)} from url_cli")

    mismatches = [(c, json.loads(e), json.loads(a))
                  for c, e, a in zip(cases, expected, actual) if json.loads(e) != json.loads(a)]
    failures = sum(1 for e in expected if json.loads(e).get("failure"))
    print(f"differential: {len(cases)} cases ({failures} failures by whatwg-url), "
          f"{len(cases) - len(mismatches)} agree, {len(mismatches)} differ")
    for case, want, got in mismatches[:25]:
        print(f"  case {json.dumps(case)}\n    whatwg-url: {json.dumps(want)}\n    ours:       {json.dumps(got)}")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
