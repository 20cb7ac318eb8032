"""The release-key build of the client and its Debian packages, made once for every test that installs them:
a build that trusts a test key refuses to install, and the tests that need the package run side by side
(ctest -j), so the build lives beside the test build, under a lock, and is brought up to date by each."""
import fcntl
import glob
import os
import pathlib
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = os.environ.get("QVN_BUILD_DIR", "")
KEY_IS_TEST = os.environ.get("QVN_CORE_KEY_IS_TEST", "0") == "1"


def _place():
    place = os.path.join(BUILD, "release-key-build")
    os.makedirs(place, exist_ok=True)
    return place


class _Locked:
    """Holds the release build's lock while the build or its packages are made."""

    def __enter__(self):
        self.file = open(os.path.join(_place(), ".lock"), "w")
        fcntl.flock(self.file, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        self.file.close()


def release_build():
    """The build whose files are installed: this one when it trusts the release key, else the release build."""
    if not KEY_IS_TEST:
        return BUILD
    build = os.path.join(_place(), "build")
    with _Locked():
        for command in (["cmake", "-S", str(ROOT), "-B", build, "-G", "Ninja"],
                        ["cmake", "--build", build, "--target", "qvn3", "qvn_docs"]):
            subprocess.run(command, check=True, capture_output=True, timeout=900)
    return build


def packages(into):
    """{release: path of the .deb in the directory into} for releases 1 and 2 (a rebuilt package of a higher
    release is an upgrade). The packages are made afresh and copied while the lock is held, so another test
    remaking them never touches the caller's copies."""
    build = release_build()
    made = {}
    with _Locked():
        for release in (1, 2):
            out = os.path.join(_place(), "packages", "release%d" % release)
            os.makedirs(out, exist_ok=True)
            for old in glob.glob(os.path.join(out, "*.deb")):
                os.unlink(old)
            subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out,
                            "-D", "CPACK_DEBIAN_PACKAGE_RELEASE=%d" % release], check=True, capture_output=True,
                           timeout=600)
            deb = glob.glob(os.path.join(out, "qvn3_*.deb"))[0]
            made[release] = os.path.join(into, os.path.basename(deb))
            shutil.copyfile(deb, made[release])
    return made
