// hdf5walk: HDF5 files as a reader that walks the format itself sees them
// (jsfive, a pure JavaScript reader that does not use the HDF5 library, as
// web and pure-Python tools do).  For the end-to-end tests of arrayor's
// HDF5 formats.
//
// Usage: node hdf5walk.js FILE...
//
// A file whose name ends in ".mat" is a version 7.3 MAT-file: its HDF5
// data begin after the 512-byte user block, where jsfive does not look for
// them, so it is handed the file from there.  For each file, after a line
// "== FILE", the lines that tests/h5check.py --walk prints for the same
// file with h5py, so that the two can be compared line by line:
//
//   / NAME TEXT              each attribute of the root group
//   @ DATASET NAME TEXT      each attribute of each dataset but object references
//   DATASET D0 [D1] | V...   each dataset: its dimensions, then its values in
//                            the order stored, each the shortest text of the
//                            number ("-0", "NaN", "Infinity" as such), or
//                            "unwritten" for one that has no storage
//
// every kind of line in the order of the names.  Any fault: a message on
// stderr and exit status 2.
"use strict";

const fs = require("fs");
const path = require("path");
const hdf5 = require(path.join(__dirname, "node_modules", "jsfive"));

const REFERENCES = new Set(["DIMENSION_LIST", "REFERENCE_LIST"]);

function fail(message) {
    process.stderr.write("hdf5walk: " + message + "\n");
    process.exit(2);
}

function number(v) {
    if (typeof v === "bigint")
        return v.toString();
    if (Object.is(v, -0))
        return "-0";
    return String(v);
}

function text(value) {
    if (value === null || value === undefined)
        return "";
    if (typeof value === "string")
        return value.split("\0")[0]; // a string padded with NULs ends at the first

    if (Array.isArray(value) || ArrayBuffer.isView(value))
        return Array.from(value, (x) => (typeof x === "number" || typeof x === "bigint" ? number(x) : text(x))).join(" ");
    return String(value);
}

function walk(file) {
    const bytes = fs.readFileSync(file);
    const skip = file.endsWith(".mat") ? 512 : 0;
    const buffer = bytes.buffer.slice(bytes.byteOffset + skip, bytes.byteOffset + bytes.length);
    const f = new hdf5.File(buffer, file);
    const lines = [];
    const root = f.attrs;
    for (const name of Object.keys(root).sort())
        lines.push("/ " + name + " " + text(root[name]));
    const names = f.keys.slice().sort();
    const attributes = [], datasets = [];
    for (const name of names) {
        const d = f.get(name);
        const attrs = d.attrs;
        for (const a of Object.keys(attrs).sort())
            if (!REFERENCES.has(a))
                attributes.push("@ " + name + " " + a + " " + text(attrs[a]));
        const shape = d.shape.map(String);
        const count = d.shape.reduce((n, x) => n * x, 1);
        const raw = count === 0 ? [] : Array.from(d.value);
        if (raw.length !== count)
            fail(file + ": " + name + " gives " + raw.length + " values for shape " + shape.join("x"));
        // A dataset never written has no storage, and no values to give.
        const values = raw.length > 0 && raw.every((v) => v === undefined) ? ["unwritten"] : raw.map(number);
        datasets.push([name].concat(shape, ["|"], values).join(" "));
    }
    return lines.concat(attributes, datasets);
}

const files = process.argv.slice(2);
if (files.length === 0)
    fail("usage: node hdf5walk.js FILE...");
const out = [];
for (const file of files) {
    let lines;
    try {
        lines = walk(file);
    } catch (e) {
        fail(file + ": " + (e && e.message ? e.message : String(e)));
    }
    out.push("== " + file, ...lines);
}
process.stdout.write(out.join("\n") + "\n");
