"""The agent's Windows packages as the end-to-end tests use them: the one the
Windows build made, another of a newer version, and msiexec under Wine."""

import os
import pathlib
import subprocess

from conftest import ROOT, WIN_BIN, accepts, winpath

MSIEXEC_DEADLINE = 300


def built_package():
    """The package the Windows build made (AGENT_MSI names another)."""
    if "AGENT_MSI" in os.environ:
        return pathlib.Path(os.environ["AGENT_MSI"])
    found = sorted((WIN_BIN.parent / "packages").glob("*.msi"), key=lambda p: p.stat().st_mtime)
    assert found, "no MSI package: build the windows preset with wixl installed (tools/setup.sh)"
    return found[-1]


def table(msi, name):
    """The rows of one table of a package, as msiinfo exports them."""
    out = subprocess.run(["msiinfo", "export", str(msi), name], capture_output=True, text=True,
                         check=True).stdout
    return [line.split("\t") for line in out.splitlines()[3:]]


def properties(msi):
    return {row[0]: row[1] for row in table(msi, "Property")}


def newer_package(msi, folder):
    """The same product one patch version up, built as the Windows build builds it."""
    props = properties(msi)
    major, minor, patch = props["ProductVersion"].split(".")
    version = f"{major}.{minor}.{int(patch) + 1}"
    output = folder / f"agent-{version}.msi"
    subprocess.run(["bash", str(ROOT / "packaging" / "windows" / "build-msi.sh"), "--version", version,
                    "--exe", str(WIN_BIN / "ABBYYRSQuorvaneAgentService.exe"),
                    "--client", str(WIN_BIN / "quorvane-client.exe"),
                    "--product-name", props["ProductName"], "--manufacturer", props["Manufacturer"],
                    "--output", str(output)], check=True, timeout=120)
    return output


def msiexec(wine, log, *args):
    """Runs msiexec quietly with a verbose log; its exit code and the log."""
    result = wine.run("msiexec", *args, "/qn", "/l*v", winpath(log), timeout=MSIEXEC_DEADLINE)
    text = log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""
    return result.returncode, text


def read(path):
    return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""


def running(wine, port):
    return wine.status()[:1] == ("4",) and accepts(port)
