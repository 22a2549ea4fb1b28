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
