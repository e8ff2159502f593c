#!/usr/bin/env python3
"""Builds the Debian package of a build tree with CPack and checks it without installing it:
control fields and dependencies, contents, the executables run from an unpacked copy, and
`man -l` renders every manual page.

usage: check_package.py BUILD_DIR VERSION"""
import glob
import os
import re
import subprocess
import sys
import tempfile

build_dir, version = sys.argv[1], sys.argv[2]
failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=90, **kwargs)


with tempfile.TemporaryDirectory(prefix="redodod-package-") as work:
    made = run(["cpack", "-G", "DEB", "-B", work, "--config", os.path.join(build_dir, "CPackConfig.cmake")])
    debs = glob.glob(os.path.join(work, "*.deb"))
    if made.returncode != 0 or len(debs) != 1:
        print("FAIL: cpack made no package:", made.stdout, made.stderr)
        sys.exit(1)
    deb = debs[0]
    programs = ["redodod"] + (["redodod-observe"] if os.path.exists(os.path.join(build_dir, "redodod-observe")) else [])

    fields = {}
    for line in run(["dpkg-deb", "--field", deb]).stdout.splitlines():
        if ":" in line and not line.startswith(" "):
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    expect(fields.get("Package") == "redodod", f"Package is {fields.get('Package')}")
    expect(fields.get("Version") == version, f"Version is {fields.get('Version')}, not {version}")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    expect(fields.get("Architecture") == arch, f"Architecture is {fields.get('Architecture')}, not {arch}")
    expect(fields.get("Maintainer"), "no Maintainer")
    expect(fields.get("Description"), "no Description")
    depends = [d.strip().split()[0] for d in fields.get("Depends", "").split(",") if d.strip()]
    # What the executables link at run time, and nothing of the build.
    for needed in ["libc6", "libstdc++6", "libssl3", "libtomlplusplus3", "libprometheus-cpp-pull1.0"]:
        expect(needed in depends, f"{needed} missing from Depends: {depends}")
    for package in depends:
        expect(not package.endswith("-dev") and package not in ("mosquitto", "prometheus", "chromium", "cmake", "g++"),
               f"{package} is no runtime library")

    contents = run(["dpkg-deb", "--contents", deb]).stdout
    paths = {line.split()[-1].lstrip(".") for line in contents.splitlines() if line.split()}
    # Symbolic links show as "path -> target".
    paths = {re.sub(r" -> .*", "", p) for p in paths}
    wanted = {"/usr/share/doc/redodod/README.md", "/usr/share/doc/redodod/examples/plant.toml"}
    for program in programs:
        wanted |= {f"/usr/bin/{program}", f"/usr/share/man/man1/{program}.1.gz"}
    for path in wanted:
        expect(path in paths, f"{path} not in the package")
    unexpected = [p for p in paths if not p.endswith("/") and not p.startswith(("/usr/bin/", "/usr/share/"))]
    expect(unexpected == [], f"files outside /usr/bin and /usr/share: {unexpected}")
    expect(not any("test" in p or "bench" in p for p in paths if p.startswith("/usr/bin/")), "tests or benchmarks packaged")

    root = os.path.join(work, "root")
    expect(run(["dpkg-deb", "--extract", deb, root]).returncode == 0, "dpkg-deb cannot unpack the package")
    for program in programs:
        binary = os.path.join(root, "usr/bin", program)
        version_run = run([binary, "--version"])
        expect(version_run.returncode == 0 and version_run.stdout.startswith(f"{program} version: "),
               f"{program} --version: {version_run.returncode} {version_run.stdout} {version_run.stderr}")
        page = os.path.join(root, "usr/share/man/man1", program + ".1.gz")
        if os.path.exists(page):
            shown = run(["man", "-l", "-P", "cat", page], env={**os.environ, "MANWIDTH": "100", "LC_ALL": "C"})
            expect(shown.returncode == 0, f"man -l {program}.1.gz: {shown.stderr}")
            for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "--help"]:
                expect(section in shown.stdout, f"{program}'s page has no {section}")
            expect(shown.stderr.strip() == "", f"man warns about {program}'s page: {shown.stderr}")
    example = os.path.join(root, "usr/share/doc/redodod/examples/plant.toml")
    check = run([os.path.join(root, "usr/bin/redodod"), "--check", example])
    expect(check.returncode == 0 and "no warnings" in check.stdout, f"--check of the packaged example: {check.stdout}{check.stderr}")
    help_page = run([os.path.join(root, "usr/bin/redodod"), "--help"]).stdout
    shown = run(["man", "-l", "-P", "cat", os.path.join(root, "usr/share/man/man1/redodod.1.gz")],
                env={**os.environ, "MANWIDTH": "200", "LC_ALL": "C"}).stdout
    for option in re.findall(r"^\s+(--[a-z0-9-]+)", help_page, re.M):
        expect(option in shown, f"the manual page lacks {option}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
