#!/usr/bin/env python3
"""scripts/check-layers fails on an include or a link against the layer order, and on a header
path found under two include roots: on small fixture trees, and on a copy of this repository
with one upward include planted in it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(REPO, "scripts", "check-layers")

LAYERS = """# fixture, lowest first
base/text
src/low src/text
src/high
"""


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


def run(root, *extra):
    done = subprocess.run([sys.executable, CHECK, "--root", root, *extra], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


class FixtureTree(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check-layers-")
        self.addCleanup(shutil.rmtree, self.root)
        write(self.root, "cmake/layers.txt", LAYERS)
        write(self.root, "base/text/trim.hpp", "#pragma once\n")
        write(self.root, "src/low/low.hpp", '#pragma once\n#include "text/trim.hpp"\n')
        write(self.root, "src/high/high.cpp", '#include "low/low.hpp"\n')

    def test_downward_includes_pass(self):
        code, out = run(self.root)
        self.assertEqual(code, 0, out)
        self.assertIn("follow the layer order", out)

    def test_planted_upward_include_fails(self):
        write(self.root, "src/low/low.cpp", '#include "low/low.hpp"\n#include "high/high.hpp"\n')
        write(self.root, "src/high/high.hpp", "#pragma once\n")
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn('src/low/low.cpp:2: "high/high.hpp": src/low (layer 1) may not include src/high (layer 2)', out)
        self.assertIn("1 violation(s)", out)

    def test_sideways_include_within_a_layer_fails(self):
        write(self.root, "src/text/words.hpp", "#pragma once\n")
        write(self.root, "src/low/low.cpp", '#include "text/words.hpp"\n')
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn("src/low (layer 1) may not include src/text (layer 1)", out)

    def test_header_under_two_roots_fails(self):
        write(self.root, "src/text/trim.hpp", "#pragma once\n")
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn('src/low/low.hpp:2: "text/trim.hpp" resolves under two include roots: base/text/trim.hpp, '
                      "src/text/trim.hpp", out)

    def test_folder_missing_from_the_layers_fails(self):
        write(self.root, "src/stray/stray.cpp", "\n")
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn("src/stray/stray.cpp: its folder is not in cmake/layers.txt", out)

    def graph(self, lines):
        path = os.path.join(self.root, "target-graph.txt")
        with open(path, "w") as f:
            f.writelines("\t".join(fields) + "\n" for fields in lines)
        return path

    def test_downward_links_pass(self):
        graph = self.graph([("kelmora_low", "src/low", "", "low.cpp"), ("kelmora_high", "src/high", "kelmora_low", "high.cpp")])
        code, out = run(self.root, "--targets", graph)
        self.assertEqual(code, 0, out)
        self.assertIn("the includes and the target graph follow the layer order", out)

    def test_upward_link_and_cycle_fail(self):
        graph = self.graph([("kelmora_low", "src/low", "kelmora_high", "low.cpp"),
                            ("kelmora_high", "src/high", "kelmora_low", "high.cpp")])
        code, out = run(self.root, "--targets", graph)
        self.assertEqual(code, 1, out)
        self.assertIn("kelmora_low (src/low, layer 1) links kelmora_high (src/high, layer 2)", out)
        self.assertIn("target cycle: kelmora_low -> kelmora_high -> kelmora_low", out)


class RepositoryCopy(unittest.TestCase):
    """The repository's own layer order catches an include from the foundation into a route."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check-layers-repo-")
        self.addCleanup(shutil.rmtree, self.root)
        for top in ("base", "platform", "native", "src", "cmake"):
            shutil.copytree(os.path.join(REPO, top), os.path.join(self.root, top))

    def test_copy_passes_until_an_upward_include_is_planted(self):
        code, out = run(self.root)
        self.assertEqual(code, 0, out)
        planted = os.path.join(self.root, "base", "text", "ascii.hpp")
        with open(planted, "a") as f:
            f.write('#include "api/routes/health.hpp"\n')
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn('"api/routes/health.hpp": base/text (layer 0) may not include src/api/routes', out)

    def test_a_native_header_path_under_two_roots_fails(self):
        write(self.root, "src/native/capi/conversions.hpp", "#pragma once\n")
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn('"native/capi/conversions.hpp" resolves under two include roots: src/native/capi/conversions.hpp, '
                      "native/capi/conversions.hpp", out)


if __name__ == "__main__":
    unittest.main()
