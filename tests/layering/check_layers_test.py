#!/usr/bin/env python3
"""scripts/check-layers on small planted trees: a clean tree passes, and each
planted upward include or cycle fails with a line naming the file and the rule.

Usage: check_layers_test.py <path of scripts/check-layers>
"""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None

# One file per layer and the edges the layering allows, including the op log's
# value type and a subsystem that includes the op log back.
CLEAN = {
    "core/util/result.h": '#include <expected>\n',
    "core/compute/pool.h": '#include "core/util/result.h"\n',
    "core/library/error.h": '#include "core/util/result.h"\n',
    "core/library/db/pool.h": '#include "core/library/error.h"\n',
    "core/library/open.h": '#include "core/query/timeline.h"\n#include "core/library/db/pool.h"\n',
    "core/editor/edit_stack.h": '#include "core/util/result.h"\n',
    "core/oplog/op.h": '#include "core/editor/edit_stack.h"\n#include "core/library/error.h"\n',
    "core/editor/render.cpp": '#include "core/editor/edit_stack.h"\n#include "core/oplog/op.h"\n',
    "core/page/asset_row.h": '#include "core/library/db/pool.h"\n',
    "core/search/fts_writer.h": '#include "core/page/asset_row.h"\n#include "core/oplog/op.h"\n',
    "core/query/timeline.h": '#include "core/page/asset_row.h"\n#include "core/search/fts_writer.h"\n',
    "core/query/timeline.cpp": '#include "core/query/timeline.h"\n#include "nlohmann/json.hpp"\n',
    "core/video_frame/frame.cpp": '#include "rawbridge/vornelic_rawbridge.h"\n',
    "app/commands/assets.cpp": '#include "core/library/open.h"\n#include "../state.h"\n#include <gio/gio.h>\n',
    "app/state.h": '#include "core/library/open.h"\n',
    # The shell and the program's main may use GTK and the headless layer.
    "app/shell/window.h": '#include <gtk/gtk.h>\n#include "app/state.h"\n',
    "app/shell/window.cpp": '#include "window.h"\n#include <webkit2/webkit2.h>\n',
    "app/main.cpp": '#include "app/shell/window.h"\n',
    "tests/support/temp_dir.h": '#include "core/util/result.h"\n',
}


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


def planted(extra):
    files = dict(CLEAN)
    for rel, text in extra.items():
        files[rel] = files.get(rel, "") + text
    return files


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, lines = run(CLEAN)
        self.assertEqual(code, 0, lines)

    def test_upward_includes_fail_naming_file_and_layers(self):
        cases = [
            ("core/util/result.h", '#include "core/library/error.h"\n',
             "core/util/result.h: the foundation includes core/library/error.h (the library's base)"),
            ("core/compute/pool.h", '#include "core/query/timeline.h"\n',
             "core/compute/pool.h: the foundation includes core/query/timeline.h (a subsystem)"),
            ("core/compute/pool.h", "#  include <core/query/timeline.h>\n",
             "core/compute/pool.h: the foundation includes core/query/timeline.h (a subsystem)"),
            ("core/library/db/pool.h", '#include "core/oplog/op.h"\n',
             "core/library/db/pool.h: the library's base includes core/oplog/op.h (the op log)"),
            ("core/library/error.h", '#include "core/library/open.h"\n',
             "core/library/error.h: the library's base includes core/library/open.h (the orchestration)"),
            ("core/oplog/op.h", '#include "core/search/fts_writer.h"\n',
             "core/oplog/op.h: the op log includes core/search/fts_writer.h (a subsystem)"),
            ("core/query/timeline.cpp", '#include "core/library/open.h"\n',
             "core/query/timeline.cpp: a subsystem includes core/library/open.h (the orchestration)"),
            ("core/library/open.h", '#include "app/commands/commands.h"\n',
             "core/library/open.h: the core includes app/commands/commands.h, which is outside the core"),
            ("core/page/asset_row.h", '#include "tests/support/temp_dir.h"\n',
             "core/page/asset_row.h: the core includes tests/support/temp_dir.h, which is outside the core"),
            ("core/page/asset_row.h", "#include <app/commands/commands.h>\n",
             "core/page/asset_row.h: the core includes app/commands/commands.h, which is outside the core"),
            ("core/query/timeline.cpp", "#include <webkit2/webkit2.h>\n",
             "core/query/timeline.cpp: the core includes the desktop header <webkit2/webkit2.h>"),
            # The editor's image types must never reach the op log's includers.
            ("core/editor/edit_stack.h", '#include "core/editor/image.h"\n',
             "core/editor/edit_stack.h: a value type that ops carry includes core/editor/image.h "
             "(it may include only core/util)"),
            ("core/editor/edit_stack.h", '#include "core/compute/pool.h"\n',
             "core/editor/edit_stack.h: a value type that ops carry includes core/compute/pool.h "
             "(it may include only core/util)"),
            # Relative includes count as the file they resolve to.
            ("core/util/confined.cpp", '#include "../faces/cluster.h"\n',
             "core/util/confined.cpp: the foundation includes core/faces/cluster.h (a subsystem)"),
            ("core/library/db/pool.h", '#include "../open.h"\n',
             "core/library/db/pool.h: the library's base includes core/library/open.h (the orchestration)"),
            ("core/library/error.h", '#include "open.h"\n',
             "core/library/error.h: the library's base includes core/library/open.h (the orchestration)"),
            ("core/page/asset_row.h", '#include "../../app/state.h"\n',
             "core/page/asset_row.h: the core includes app/state.h, which is outside the core"),
            # The app's headless layer links no GTK: the shell and its headers stay out.
            ("app/commands/assets.cpp", '#include "app/shell/window.h"\n',
             "app/commands/assets.cpp: the app's headless layer includes app/shell/window.h, which is the GTK shell"),
            ("app/commands/assets.cpp", '#include "../shell/window.h"\n',
             "app/commands/assets.cpp: the app's headless layer includes app/shell/window.h, which is the GTK shell"),
            ("app/state.h", "#include <gtk/gtk.h>\n",
             "app/state.h: the app's headless layer includes the desktop header <gtk/gtk.h>"),
            # util is the bottom of the foundation, though the rest of it is one layer.
            ("core/util/confined.cpp", '#include "core/runtime/worker_check.h"\n',
             "core/util/confined.cpp: util includes core/runtime/worker_check.h "
             "(util includes no other folder of the core)"),
        ]
        for rel, include, expected in cases:
            with self.subTest(expected):
                code, lines = run(planted({rel: include}))
                self.assertEqual(code, 1, lines)
                self.assertIn(expected, lines)

    def test_cycles_among_folders_fail_with_each_edge(self):
        cases = [
            ({"core/page/asset_row.h": '#include "core/query/timeline.h"\n'},
             ["the folders page, query, search include each other in a cycle: page -> query -> page",
              "  page -> query: core/page/asset_row.h includes core/query/timeline.h",
              "  query -> page: core/query/timeline.h includes core/page/asset_row.h"]),
            ({"core/search/query.cpp": '#include "core/query/timeline.h"\n'},
             ["the folders query, search include each other in a cycle: query -> search -> query",
              "  query -> search: core/query/timeline.h includes core/search/fts_writer.h",
              "  search -> query: core/search/query.cpp includes core/query/timeline.h"]),
            # Three folders around: each edge alone is fine.
            ({"core/albums/page.h": '#include "core/faces/people.h"\n',
              "core/faces/people.h": '#include "core/map/places.h"\n',
              "core/map/places.h": '#include "core/albums/page.h"\n'},
             ["the folders albums, faces, map include each other in a cycle: albums -> faces -> map -> albums",
              "  albums -> faces: core/albums/page.h includes core/faces/people.h",
              "  faces -> map: core/faces/people.h includes core/map/places.h",
              "  map -> albums: core/map/places.h includes core/albums/page.h"]),
            # Within the foundation too.
            ({"core/hash/content.h": '#include "core/compute/pool.h"\n',
              "core/compute/pool.h": '#include "core/hash/content.h"\n'},
             ["the folders compute, hash include each other in a cycle: compute -> hash -> compute",
              "  compute -> hash: core/compute/pool.h includes core/hash/content.h",
              "  hash -> compute: core/hash/content.h includes core/compute/pool.h"]),
        ]
        for extra, expected in cases:
            with self.subTest(expected[0]):
                code, lines = run(planted(extra))
                self.assertEqual(code, 1, lines)
                for line in expected:
                    self.assertIn(line, lines)

    def test_a_value_type_of_the_op_log_makes_no_cycle(self):
        # The op log includes the editor's value type and the editor includes the
        # op log: the value type is a leaf, not the editor folder.
        code, lines = run(planted({"core/editor/history.h": '#include "core/oplog/op.h"\n'}))
        self.assertEqual(code, 0, lines)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
