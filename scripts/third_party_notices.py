#!/usr/bin/env python3
"""THIRD-PARTY-NOTICES.txt of the Windows packages, and its check against the link map.

  third_party_notices.py write BUILD_DIR OUT    the notices for the program built in
                                                BUILD_DIR (the Windows build)
  third_party_notices.py check MAP NOTICES      every library the link map shows in the
                                                program has an entry, with its version

write: one entry per library compiled into OrloVPN.exe, in a fixed order, each with
its version and the copyright file of the Debian package the build took it from
(/usr/share/doc/<package>/copyright). The packages are found by their files
(dpkg -S), never by a name written here, so a newer Debian gives the right ones.
Boost's copyright file covers all of Boost (some 2 MB): the entry keeps the
paragraphs of the Boost headers that the program's sources include (by Ninja's
dependency records), the licence texts they name, and the file's default paragraph.

check: the link map names every archive member and object file linked in; each is
resolved to the Debian package that ships it. Header-only libraries leave no
archive behind, but their functions stay in the map under their namespaces; a
namespace other than the program's own and the C++ runtime's is resolved to the
package holding /usr/include/<namespace> (a lower-case one that no package holds is
reported: a library nobody can name). Every package must have an entry
("Debian package: <name> <version>") with the installed version. Prints what it
found; exits 1 naming what is missing.

The output is UTF-8 with a byte-order mark and CRLF line ends, as Notepad wants.
"""
import fnmatch
import os
import re
import subprocess
import sys

RULE = "=" * 80
MINGW_GCC = "x86_64-w64-mingw32-g++-posix"


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def packages_of(paths):
    """{path: package} for files that Debian packages ship (dpkg -S), without the
    architecture suffix; paths no package ships are left out."""
    found = {}
    if not paths:
        return found
    out = subprocess.run(["dpkg", "-S", *paths], capture_output=True, text=True).stdout
    for line in out.splitlines():
        pkgs, _, path = line.partition(": ")
        if path in paths and "," not in pkgs:
            found[path] = pkgs.split(":")[0]
    return found


def version_of(pkg):
    return run("dpkg-query", "-W", "-f=${Version}", pkg).strip()


def upstream(version):
    """1.81.0-5+deb12u1 -> 1.81.0; 1:2.3-1 -> 2.3."""
    return re.sub(r"-[^-]*$", "", version.split(":", 1)[-1])


def copyright_text(pkg):
    with open(f"/usr/share/doc/{pkg}/copyright", encoding="utf-8") as f:
        return f.read().rstrip("\n")


def gcc_file(name):
    return os.path.realpath(run(MINGW_GCC, f"-print-file-name={name}").strip())


# --- Boost: the paragraphs of the headers in use --------------------------------------

def included_boost_headers(build):
    """The Boost headers ("boost/asio.hpp", ...) that the shipped program's objects
    include, from Ninja's dependency records of the objects the build has now (the
    records may still hold objects of sources long gone). With ccache's base_dir the
    records hold paths relative to the build folder, so both forms are read."""
    objects = [line.split(":", 1)[0] for line in run("ninja", "-C", build, "-t", "targets", "all").splitlines()
               if re.match(r"\S*/(?:orlo_core|OrloVPN)\.dir/\S*\.obj:", line)]
    if not objects:
        return set()
    out = run("ninja", "-C", build, "-t", "deps", *objects)
    headers = set()
    for line in out.splitlines():
        if line[:1].isspace():
            m = re.search(r"(?:^|/)(?:thirdparty-include|usr/include)/(boost/\S+)$", line.strip())
            if m:
                headers.add(os.path.normpath(m.group(1)))
    return headers


def dep5_paragraphs(text):
    """The paragraphs of a machine-readable copyright file as lists of (field, value)."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text):
        fields = []
        for line in block.splitlines():
            if line[:1].isspace() and fields:
                fields[-1] = (fields[-1][0], fields[-1][1] + "\n" + line)
            elif ":" in line:
                name, _, value = line.partition(":")
                fields.append((name.strip(), value.strip()))
        if fields:
            paragraphs.append(fields)
    return paragraphs


def field(paragraph, name):
    for key, value in paragraph:
        if key.lower() == name.lower():
            return value
    return None


def boost_notice(pkg, headers):
    """The Files paragraphs that decide the headers' copyright (the last matching one,
    as the format says; patterns name the source tree, libs/<lib>/include/boost/...),
    each with the headers it covers, then the texts of the licences they name."""
    paragraphs = dep5_paragraphs(copyright_text(pkg))
    files_paras = [p for p in paragraphs if field(p, "Files") is not None]
    owner = {}
    wildcards = []
    for index, p in enumerate(files_paras):
        for pattern in field(p, "Files").split():
            m = re.match(r"^libs/.+?/include/(boost/.+)$", pattern)
            name = m.group(1) if m else pattern
            if "*" in name or "?" in name:
                wildcards.append((index, name))
            else:
                owner[name] = index
    covered = {}
    for header in sorted(headers):
        index = owner.get(header)
        if index is None:
            # Only a wildcard paragraph ("Files: *" at least) covers it.
            index = max((i for i, pattern in wildcards if fnmatch.fnmatchcase(header, pattern)), default=None)
        if index is None:
            sys.exit(f"third-party notices: no paragraph of {pkg}'s copyright covers {header}")
        covered.setdefault(index, []).append(header)

    out = [f"The program's sources include {len(headers)} Boost headers. Below, the paragraphs of",
           f"/usr/share/doc/{pkg}/copyright that cover them (\"Files: *\" covers every",
           "header no other paragraph names), then the licence texts they refer to.", ""]
    licences = []
    for index in sorted(covered):
        p = files_paras[index]
        names = covered[index]
        out.append("Files: " + ("*  (" + str(len(names)) + " headers)" if field(p, "Files") == "*"
                                else "\n ".join(["", *names]).lstrip("\n").strip()))
        for key, value in p:
            if key.lower() in ("copyright", "license", "comment"):
                out.append(f"{key}: {value}")
                if key.lower() == "license":
                    for name in re.split(r"\s+(?:and|or)\s+", value.splitlines()[0].strip()):
                        if name and name not in licences:
                            licences.append(name)
        out.append("")
    standalone = {field(p, "License").splitlines()[0].strip(): field(p, "License")
                  for p in paragraphs if field(p, "Files") is None and field(p, "License")}
    for name in licences:
        if name in standalone:
            out += [f"License: {standalone[name]}", ""]
    return "\n".join(out).rstrip("\n")


# --- Writing ----------------------------------------------------------------------------

def entry(title, pkgs, contents, text):
    lines = [RULE, title]
    lines += [f"Debian package: {p} {version_of(p)}" for p in pkgs]
    lines += [f"In OrloVPN.exe: {contents}", RULE, "", text, "", ""]
    return lines


def write(build, out_path):
    headers = included_boost_headers(build)
    if not headers:
        sys.exit(f"third-party notices: Ninja's records in {build} name no Boost header "
                 "(is it built, with Ninja?)")
    # Each library's package, found by one of its files (one dpkg query for all).
    probes = {
        "boost": "/usr/include/boost/version.hpp",
        "json": "/usr/include/nlohmann/json.hpp",
        "mingw": os.path.realpath("/usr/x86_64-w64-mingw32/lib/libmingw32.a"),
        "gcc": gcc_file("libgcc.a"),
        "gxx": gcc_file("libstdc++.a"),
        "zlib": "/usr/x86_64-w64-mingw32/lib/libz.a",
    }
    owners = packages_of(sorted(probes.values()))
    missing = [path for path in probes.values() if path not in owners]
    if missing:
        sys.exit(f"third-party notices: no Debian package ships {', '.join(missing)}")
    boost, json, mingw, gcc, gxx, zlib = (owners[probes[k]] for k in ("boost", "json", "mingw", "gcc", "gxx", "zlib"))
    gcc_pkgs = [gcc] if gcc == gxx else [gcc, gxx]
    gcc_texts = []
    for p in gcc_pkgs:
        text = copyright_text(p)
        if text not in gcc_texts:
            gcc_texts.append(text)

    lines = [
        "Orlo VPN 使用的第三方软件及其许可",
        "Third-party software in Orlo VPN and its licences",
        "",
        "下列库编译进了 OrloVPN.exe。每一项给出库的版本、构建所用的 Debian 软件包，",
        "以及该软件包版权文件（/usr/share/doc/<软件包>/copyright）中的版权与许可文本。",
        "",
        "The libraries below are compiled into OrloVPN.exe. Each entry gives the",
        "library's version, the Debian package the build took it from, and the",
        "copyright and licence text of that package's copyright file",
        "(/usr/share/doc/<package>/copyright).",
        "", "",
    ]
    lines += entry(f"Boost {upstream(version_of(boost))}", [boost],
                   "Boost.Asio and Boost.Beast with the Boost headers they use (header-only)",
                   boost_notice(boost, headers))
    lines += entry(f"nlohmann/json {upstream(version_of(json))}", [json],
                   "JSON for Modern C++ (header-only)", copyright_text(json))
    # "1.2.13+dfsg": the upstream release is the part before Debian's "+dfsg" (files
    # left out of the source, none of them compiled in).
    lines += entry(f"zlib {upstream(version_of(zlib)).split('+')[0]}", [zlib],
                   "deflate and CRC-32 for the diagnostics zip (libz, linked statically)", copyright_text(zlib))
    lines += entry(f"MinGW-w64 runtime and winpthreads {upstream(version_of(mingw))}", [mingw],
                   "the C runtime start-up code and libraries (crt2u.o, libmingw32, libmingwex, "
                   "libmsvcrt, libmoldname), the import libraries of Windows DLLs, and the "
                   "POSIX threads library winpthreads (libpthread)", copyright_text(mingw))
    lines += entry(f"GCC runtime libraries {upstream(version_of(gcc))}", gcc_pkgs,
                   "libstdc++, libgcc and libgcc_eh, crtbegin.o and crtend.o, under the GPL "
                   "version 3 with the GCC Runtime Library Exception version 3.1 (both texts below)",
                   "\n\n".join(gcc_texts))
    text = "\n".join(line.rstrip() for line in lines).rstrip("\n") + "\n"
    with open(out_path, "w", encoding="utf-8-sig", newline="\r\n") as f:
        f.write(text)


# --- Checking ---------------------------------------------------------------------------

# Namespaces of the program itself and of the C++ runtime (libstdc++, whose archive
# the map shows whenever its code is in).
OWN_NAMESPACES = {"orlo", "std", "__gnu_cxx", "__cxxabiv1", "__gnu_internal", "__gnu_debug"}


def linked_files(map_text):
    """Files outside the build tree whose code is linked in: archives with at least one
    member included, and object files loaded whole."""
    files = set()
    members = map_text.split("Archive member included to satisfy reference by file (symbol)", 1)[-1]
    members = re.split(r"^(?:Discarded input sections|Memory Configuration)$", members, 1, flags=re.M)[0]
    for m in re.finditer(r"^(/\S+?\.a)\(", members, re.M):
        files.add(m.group(1))
    for m in re.finditer(r"^LOAD (/\S+\.o)$", map_text, re.M):
        files.add(m.group(1))
    return files


def namespaces(map_text):
    """Outermost namespaces (or classes) of the symbols the map places."""
    found = set()
    memory_map = map_text.split("Linker script and memory map", 1)[-1]
    for m in re.finditer(r"^\s+0x[0-9a-f]+\s+(\S.*)$", memory_map, re.M):
        # "f() const::x" is a name inside a const member function, not a namespace.
        name = re.sub(r"\(anonymous namespace\)::|\b(?:const|volatile)::", "", m.group(1))
        for q in re.finditer(r"(?<![\w:])([A-Za-z_]\w*)::", name):
            found.add(q.group(1))
    return found


def check(map_path, notices_path):
    with open(map_path, encoding="utf-8", errors="replace") as f:
        map_text = f.read()
    with open(notices_path, encoding="utf-8-sig") as f:
        notices = f.read()
    listed = dict(re.findall(r"^Debian package: (\S+) (\S+)\r?$", notices, re.M))

    needed = {}  # package -> what brought it in
    files = sorted(linked_files(map_text))
    if not files:
        sys.exit(f"check: {map_path} names no runtime library: not a link map of the program?")
    # The map names files as the linker found them (".../12-posix/../../../../x86_64-
    # w64-mingw32/lib/libkernel32.a"); Debian knows them by their plain path. One dpkg
    # query for all: each takes seconds.
    forms = {path: [os.path.normpath(path), os.path.realpath(path)] for path in files}
    names = sorted(namespaces(map_text) - OWN_NAMESPACES)
    header_dirs = {ns: f"/usr/include/{ns}" for ns in names}
    owners = packages_of(sorted({f for fs in forms.values() for f in fs} |
                                {d for d in header_dirs.values() if os.path.isdir(d)}))
    problems = []
    for path in files:
        pkg = next((owners[f] for f in forms[path] if f in owners), None)
        if not pkg:
            problems.append(f"{path} is linked in, and no Debian package ships it")
        else:
            needed.setdefault(pkg, []).append(os.path.basename(path))
    for ns in names:
        pkg = owners.get(header_dirs[ns])
        if pkg:
            needed.setdefault(pkg, []).append(f"namespace {ns}")
        elif ns.islower() and not ns.startswith("_"):
            problems.append(f"namespace {ns} is in the program, and no Debian package holds {header_dirs[ns]}")

    for pkg, why in sorted(needed.items()):
        want = version_of(pkg)
        if pkg not in listed:
            problems.append(f"no entry for {pkg} ({', '.join(sorted(set(why)))})")
        elif listed[pkg] != want:
            problems.append(f"the entry for {pkg} says version {listed[pkg]}, the build used {want}")
        else:
            print(f"ok: {pkg} {want}: {', '.join(sorted(set(why)))}")
    for problem in problems:
        print(f"MISSING: {problem}")
    return 1 if problems else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "write":
        write(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    print(__doc__.split("\n\n")[0], file=sys.stderr)
    print("usage: third_party_notices.py write BUILD_DIR OUT | check MAP NOTICES", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
