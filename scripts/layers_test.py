#!/usr/bin/env python3
"""Runs the layer check (scripts/layers) on small trees of its own: a copy of the script beside a
table of two layers and a few one-header packages, configured by CMake as the real tree is."""

import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

TABLE = textwrap.dedent("""\
    # Working on it

    ## Layers

    | folder | what lives there | may use |
    |---|---|---|
    | `src/base` | the platform | |
    | `src/kavrin/data` | the data | `src/base` |
    | `src/kavrin/app` | the program | `src/base` `src/kavrin/data` |

    ## Tests
    """)


def run_check(packages):
    """The check's exit code and its messages on a tree of the packages: folder -> (includes,
    linked packages)."""
    root = tempfile.mkdtemp(prefix="kavrin-layers-test.")
    try:
        os.makedirs(os.path.join(root, "scripts"))
        shutil.copy(os.path.join(HERE, "layers"), os.path.join(root, "scripts", "layers"))
        with open(os.path.join(root, "CONTRIBUTING.md"), "w", encoding="utf-8") as f:
            f.write(TABLE)
        lists = []
        for folder, (includes, links) in packages.items():
            name = os.path.basename(folder)
            os.makedirs(os.path.join(root, folder))
            with open(os.path.join(root, folder, name + ".h"), "w", encoding="utf-8") as f:
                f.write("".join(f'#include "{inc}"\n' for inc in includes))
            with open(os.path.join(root, folder, "CMakeLists.txt"), "w", encoding="utf-8") as f:
                f.write(f"add_library({name} INTERFACE)\n")
                if links:
                    f.write(f"target_link_libraries({name} INTERFACE {' '.join(links)})\n")
            lists.append(f"add_subdirectory({folder})\n")
        with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write("cmake_minimum_required(VERSION 3.20)\nproject(fixture NONE)\n")
            f.write("".join(lists))
        done = subprocess.run(["python3", os.path.join(root, "scripts", "layers")],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stderr
    finally:
        shutil.rmtree(root)


BASE = {"src/base": ([], [])}


class LayersTest(unittest.TestCase):
    def test_edges_and_folders(self):
        cases = [
            ("edges down the table pass",
             {**BASE, "src/kavrin/data/store": (["base/base.h"], ["base"]),
              "src/kavrin/app/cmd": (["kavrin/data/store/store.h"], ["store"])},
             None),
            ("an include up the table fails",
             {**BASE, "src/kavrin/app/cmd": ([], []),
              "src/kavrin/data/store": (["kavrin/app/cmd/cmd.h"], [])},
             "include src/kavrin/data/store/store.h -> src/kavrin/app/cmd/cmd.h: "
             "src/kavrin/data may not use src/kavrin/app"),
            ("a link up the table fails",
             {**BASE, "src/kavrin/app/cmd": ([], []),
              "src/kavrin/data/store": ([], ["cmd"])},
             "link store (src/kavrin/data) -> cmd (src/kavrin/app): not allowed"),
            # A package in a folder the table does not name includes upwards without linking.
            ("a package in an unknown folder fails",
             {**BASE, "src/kavrin/app/cmd": ([], []),
              "src/kavrin/newer/thing": (["kavrin/app/cmd/cmd.h"], [])},
             "package thing: src/kavrin/newer/thing lies in no layer of CONTRIBUTING.md"),
            ("an include of a header in an unknown folder fails",
             {**BASE, "src/kavrin/data/store": (["kavrin/newer/thing/thing.h"], [])},
             "include src/kavrin/data/store/store.h -> src/kavrin/newer/thing/thing.h: "
             "src/kavrin/newer/thing lies in no layer of CONTRIBUTING.md"),
        ]
        for name, packages, message in cases:
            with self.subTest(name):
                code, err = run_check(packages)
                if message is None:
                    self.assertEqual(code, 0, err)
                else:
                    self.assertEqual(code, 1, err)
                    self.assertIn("layers: " + message + "\n", err)


if __name__ == "__main__":
    unittest.main()
