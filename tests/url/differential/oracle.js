// The reference side of the differential test: the same cases through whatwg-url.
"use strict";
const { URL } = require("whatwg-url");
const readline = require("readline");

const getters = ["href", "protocol", "username", "password", "host", "hostname", "port",
                 "pathname", "search", "hash"];

function runCase(c) {
  try {
    const url = c.base === null ? new URL(c.input) : new URL(c.input, c.base);
    if (typeof c.pathname === "string") url.pathname = c.pathname;
    if (typeof c.search === "string") url.search = c.search;
    const out = {};
    for (const name of getters) out[name] = url[name];
    return out;
  } catch (e) {
    if (e instanceof TypeError) return { failure: true };
    throw e;
  }
}

const lines = [];
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  lines.push(JSON.stringify(runCase(JSON.parse(line))));
}).on("close", () => {
  process.stdout.write(lines.length ? lines.join("\n") + "\n" : "");
});
