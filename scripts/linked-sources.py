#!/usr/bin/env python3
"""Which Debian source packages have code in the programs of a build directory.

    linked-sources.py --build-dir DIR [--deps-cache DIR --cache-dep NAME=SOURCE ...] PROGRAM...

Reads the link maps (<build-dir>/<program>.map, written with -DORV_LINK_MAPS=ON) and the headers
that ninja recorded for every object of the build directory, and prints one line per source
package whose code is compiled or linked into the programs:

    <source>\t<version>\t<how>\t<copyright file>

<version> is that of the installed package the files belong to (of the Windows dependency cache's
folder for the libraries built there).

<how> is "static" (members of its archives or its objects are linked in) or "header" (its headers
were compiled in and no shared library of it is loaded: a header-only library). A source whose
shared libraries the programs load at run time is not listed: its own package carries its notice,
and the small static parts that come with such a runtime (crt objects, libc_nonshared.a, libgcc.a)
belong to it. Files below the build directory or the source tree are the project's own.

Paths inside the Windows dependency cache (<deps-cache>/<name>-<version>-<key>/) belong to the
Debian source named by --cache-dep NAME=SOURCE, at the version the folder names; its copyright
file is taken from an installed binary package of the same source. Every other path must belong to
an installed package (dpkg -S): an unknown file stops the run, so no notice goes missing unseen.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

# Sources whose headers are compiled in but carry no code that needs a notice.
NOT_EMBEDDED = {
    # The kernel's user-space API headers: constants and structures, under the system call note.
    "linux": "kernel user-space API headers",
}


def fail(msg):
    print(f"linked-sources: {msg}", file=sys.stderr)
    sys.exit(1)


def map_inputs(path):
    """(archives with members linked in, objects, shared libraries) of one GNU ld map."""
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError as e:
        fail(f"cannot read the link map {path}: {e} (configure with -DORV_LINK_MAPS=ON)")
    archives, objects, shared = set(), set(), set()
    in_members = False
    for line in text.splitlines():
        if line.startswith("Archive member included"):
            in_members = True
            continue
        if in_members:
            if line.startswith(("Discarded input sections", "Allocating common symbols",
                                "Memory Configuration", "Linker script and memory map")):
                in_members = False
            else:
                m = re.match(r"^(\S+\.(?:a|lib))\(", line)
                if m:
                    archives.add(os.path.normpath(m.group(1)))
                continue
        m = re.match(r"^LOAD (\S+)$", line)
        if m:
            p = os.path.normpath(m.group(1))
            if re.search(r"\.so(\.\d+)*$", p):
                shared.add(p)
            elif re.search(r"\.(o|obj)$", p):
                objects.add(p)
    return archives, objects, shared


def ninja_headers(build_dir):
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True, capture_output=True,
                         text=True).stdout
    headers = set()
    for line in out.splitlines():
        if line.startswith("    ") and line.strip():
            headers.add(os.path.normpath(os.path.join(build_dir, line.strip())))
    return headers


class Owners:
    """Package, source and source version of installed files."""

    def __init__(self):
        self.cache = {}
        self.pkg_source = {}
        out = subprocess.run(["dpkg-query", "-W", "-f", "${binary:Package}\t${source:Package}\t${Version}\n"],
                             check=True, capture_output=True, text=True).stdout
        self.by_source = collections.defaultdict(list)
        for line in out.splitlines():
            pkg, src, ver = line.split("\t")
            self.pkg_source[pkg] = (src, ver)
            self.by_source[src].append(pkg)

    @staticmethod
    def variants(path):
        real = os.path.realpath(path)
        cands = [path, real]
        for p in (path, real):
            if p.startswith("/usr/"):
                cands.append(p[4:])
            else:
                cands.append("/usr" + p)
        seen = []
        for c in cands:
            if c not in seen:
                seen.append(c)
        return seen

    def resolve(self, paths):
        todo = [p for p in paths if p not in self.cache]
        if not todo:
            return
        queries = {}
        for p in todo:
            for v in self.variants(p):
                queries.setdefault(v, []).append(p)
        found = {}
        keys = list(queries)
        for i in range(0, len(keys), 500):
            r = subprocess.run(["dpkg-query", "-S", *keys[i:i + 500]], capture_output=True, text=True)
            for line in r.stdout.splitlines():
                m = re.match(r"^(.+?): (/.*)$", line)
                if not m or m.group(2) not in queries:
                    continue
                pkg = m.group(1).split(",")[0].strip()
                for orig in queries[m.group(2)]:
                    found.setdefault(orig, pkg)
        for p in todo:
            self.cache[p] = found.get(p)

    def source_of(self, path):
        pkg = self.cache.get(path)
        if pkg is None:
            return None
        if pkg not in self.pkg_source:
            pkg = pkg.split(":")[0]
        src, ver = self.pkg_source.get(pkg) or self.pkg_source.get(pkg + ":amd64") or (None, None)
        return src, ver

    def copyright_of(self, source):
        pkgs = sorted(self.by_source.get(source, []), key=lambda p: (not p.split(":")[0].endswith("-dev"), p))
        for pkg in pkgs:
            f = f"/usr/share/doc/{pkg.split(':')[0]}/copyright"
            if os.path.isfile(f):
                return os.path.realpath(f)
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--source-dir", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--deps-cache")
    ap.add_argument("--cache-dep", action="append", default=[], help="NAME=SOURCE")
    ap.add_argument("programs", nargs="+")
    a = ap.parse_args()

    build = os.path.realpath(a.build_dir)
    own = [build + os.sep, os.path.realpath(a.source_dir) + os.sep]
    cache = os.path.realpath(a.deps_cache) + os.sep if a.deps_cache else None
    cache_sources = dict(kv.split("=", 1) for kv in a.cache_dep)

    static, shared = set(), set()
    for prog in a.programs:
        archives, objects, libs = map_inputs(os.path.join(build, prog + ".map"))
        static |= {os.path.join(build, p) if not os.path.isabs(p) else p for p in archives | objects}
        shared |= libs
    headers = ninja_headers(build)

    def is_own(p):
        rp = os.path.realpath(p)
        return any(rp.startswith(o) or p.startswith(o) for o in own)

    def in_cache(p):
        if not cache:
            return None
        rp = os.path.realpath(p)
        if not rp.startswith(cache):
            return None
        folder = rp[len(cache):].split(os.sep, 1)[0]
        for name, src in cache_sources.items():
            m = re.match(re.escape(name) + r"-(.+)-[0-9a-f]{8}$", folder)
            if m:
                return src, m.group(1).replace("_", ":")
        fail(f"{p}: a dependency folder that no --cache-dep names ({folder})")

    owners = Owners()
    system = [p for p in static | shared | headers if not is_own(p) and not in_cache(p)]
    owners.resolve(system)

    sources = {}  # source -> [version, kinds]
    loaded = set()
    for p in sorted(static | shared | headers):
        if is_own(p):
            continue
        kind = "shared" if p in shared else "static" if p in static else "header"
        cached = in_cache(p)
        if cached:
            src, ver = cached
        else:
            sv = owners.source_of(p)
            if not sv or not sv[0]:
                fail(f"{p} belongs to no installed package: where does it come from?")
            src, ver = sv
        if kind == "shared":
            loaded.add(src)
        entry = sources.setdefault(src, [ver, set()])
        entry[1].add(kind)

    for src in sorted(sources):
        ver, kinds = sources[src]
        if src in loaded or src in NOT_EMBEDDED:
            continue
        how = "static" if "static" in kinds else "header"
        copyright = owners.copyright_of(src)
        if not copyright:
            fail(f"no installed package of the source {src} has a copyright file")
        print(f"{src}\t{ver}\t{how}\t{copyright}")


if __name__ == "__main__":
    main()
