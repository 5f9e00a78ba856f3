"""scripts/onnx-table on a small test-data tree and a stand-in vekc whose answer each model's name
chooses: the table's cells and details, the totals per suite, the exit status and the faults it
lists, whatever the number of jobs.

usage: python3 onnx_table_test.py SCRIPT
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = None

# The stand-in answers `check MODEL --tiles T --format json [--inputs DATA_SET]` as vekc would.
STAND_IN = textwrap.dedent(r'''
    #!/usr/bin/python3
    import json, os, signal, sys, time
    arguments = sys.argv[1:]
    name = os.path.basename(os.path.dirname(arguments[1]))
    tiles = int(arguments[arguments.index("--tiles") + 1])
    data_set = os.path.basename(arguments[arguments.index("--inputs") + 1]) if "--inputs" in arguments else None

    def error(stage, text):
        print(json.dumps({"error": {"stage": stage, "text": text}}))
        sys.exit(1)

    report = ("CheckReport { outputs: [OutputCheck { value: MidValueId(6), max_abs_error: 0.001399027625998528, "
              "max_rel_error: 0.0028557626631170807, tolerance: 0.0023562016158925965, "
              "max_rel_to_largest: 0.0002316518127718541, expected: Some(ExpectedCheck { element: [1, 2, 1], "
              "simulated: 0.09234619140625, expected: 0.0926106795668602, ratio: 2.8528338034612064, "
              "passed: false, max_abs_error: 4.894333276439511e-07 }), passed: false }], divergence: None, fault: None, "
              "passed: false }")
    if name == "test_operators":
        error("import", 'unsupported operators: Abs (1 node: "#0"), ai.onnx.preview.training.Adam (2 nodes: "#1", "#2"); '
                        "opset imports: ai.onnx 13")
    if name == "test_uint8":
        error("import", 'input "x" has element type UINT8; only FLOAT and FLOAT16 are supported')
    if name == "test_plan_at_four" and tiles == 4:
        error("plan", "NoCandidate(OperationId(1))")
    if name == "test_miscompiled" and tiles == 4:
        error("check", report)
    if name == "test_second_set" and data_set == "test_data_set_1":
        error("check", "output 0 (\"y\") has shape [8, 8], the expected one [1, 1]")
    if name == "test_no_data_set" and data_set is not None:
        error("input", "a data set where there is none")
    if name == "test_crash":
        os.kill(os.getpid(), signal.SIGSEGV)
    if name == "test_usage":
        print("error: unknown option", file=sys.stderr)
        sys.exit(2)
    if name == "test_slow" and tiles == 1:
        time.sleep(30)
    print("CheckReport { outputs: [], divergence: None, fault: None, passed: true }")
''').lstrip()

# Folder of each model and its data sets.
MODELS = {
    "node": {"test_pass": 1, "test_operators": 1, "test_uint8": 1, "test_plan_at_four": 1, "test_miscompiled": 1,
             "test_second_set": 2, "test_no_data_set": 0, "test_crash": 1, "test_usage": 1, "test_slow": 1},
    "simple": {"test_pass": 1, "test_operators": 1},
}


def tree(root, models):
    """The test data under root/data and the stand-in at root/vekc."""
    for suite, names in models.items():
        for name, sets in names.items():
            folder = os.path.join(root, "data", suite, name)
            os.makedirs(folder)
            open(os.path.join(folder, "model.onnx"), "wb").close()
            for index in range(sets):
                os.makedirs(os.path.join(folder, "test_data_set_{}".format(index)))
    os.makedirs(os.path.join(root, "data", "node", "test_no_model", "test_data_set_0"))
    os.makedirs(os.path.join(root, "data", "real", "test_other_suite"))
    open(os.path.join(root, "data", "real", "test_other_suite", "model.onnx"), "wb").close()
    vekc = os.path.join(root, "vekc")
    with open(vekc, "w") as file:
        file.write(STAND_IN)
    os.chmod(vekc, 0o755)
    return os.path.join(root, "data"), vekc


def run_table(data, vekc, output, *options):
    return subprocess.run([sys.executable, SCRIPT, "--vekc", vekc, "--data", data, "--output", output, *options],
                          capture_output=True, text=True, timeout=120)


class OnnxTable(unittest.TestCase):
    def test_every_outcome_has_its_row_and_only_faults_fail_the_run(self):
        with tempfile.TemporaryDirectory() as root:
            data, vekc = tree(root, MODELS)
            outputs = []
            for jobs in ["1", "4"]:
                output = os.path.join(root, "table_{}.md".format(jobs))
                run = run_table(data, vekc, output, "--jobs", jobs, "--time-limit", "2")
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stderr.splitlines(), [
                    "onnx-table: node/test_crash at 1 tile: crashed: vekc killed by SIGSEGV",
                    "onnx-table: node/test_crash at 4 tiles: crashed: vekc killed by SIGSEGV",
                    "onnx-table: node/test_miscompiled at 4 tiles: failed check: "
                    "output 0: 2.85× ONNX's tolerance at [1, 2, 1] (0.0923 for 0.0926)",
                    "onnx-table: node/test_second_set at 1 tile: failed check: "
                    "output 0 (\"y\") has shape [8, 8], the expected one [1, 1]",
                    "onnx-table: node/test_second_set at 4 tiles: failed check: "
                    "output 0 (\"y\") has shape [8, 8], the expected one [1, 1]",
                    "onnx-table: node/test_slow at 1 tile: timed out: over the time limit of 2 s",
                    "onnx-table: node/test_usage at 1 tile: crashed: vekc ended with status 2: error: unknown option",
                    "onnx-table: node/test_usage at 4 tiles: crashed: vekc ended with status 2: error: unknown option",
                ])
                with open(output, encoding="utf-8") as file:
                    outputs.append(file.read())
            self.assertEqual(outputs[0], outputs[1])
            text = outputs[0]
            self.assertIn(
                "| node | 10 | 2 | 2 | 1 | 2 | 3 |\n"
                "| simple | 2 | 1 | 1 | 0 | 0 | 0 |\n"
                "| all | 12 | 3 | 3 | 1 | 2 | 3 |\n", text)
            self.assertIn("\nAbs 2, ai.onnx.preview.training.Adam 2\n", text)
            rows = text[text.index("| suite | model | 1 tile | 4 tiles | detail |"):].splitlines()[2:]
            self.assertEqual(rows, [
                "| node | `test_crash` | crashed | crashed | vekc killed by SIGSEGV |",
                "| node | `test_miscompiled` | passed | failed check | "
                "4 tiles: output 0: 2.85× ONNX's tolerance at [1, 2, 1] (0.0923 for 0.0926) |",
                "| node | `test_no_data_set` | passed | passed |  |",
                "| node | `test_operators` | refused at import | refused at import | Abs, ai.onnx.preview.training.Adam |",
                "| node | `test_pass` | passed | passed |  |",
                "| node | `test_plan_at_four` | passed | refused at plan | 4 tiles: NoCandidate(OperationId(1)) |",
                "| node | `test_second_set` | failed check | failed check | "
                "output 0 (\"y\") has shape [8, 8], the expected one [1, 1] |",
                "| node | `test_slow` | timed out | passed | 1 tile: over the time limit of 2 s |",
                "| node | `test_uint8` | refused at import | refused at import | input \"x\" has element type UINT8 |",
                "| node | `test_usage` | crashed | crashed | vekc ended with status 2: error: unknown option |",
                "| simple | `test_operators` | refused at import | refused at import | Abs, ai.onnx.preview.training.Adam |",
                "| simple | `test_pass` | passed | passed |  |",
            ])

    def test_refusals_alone_pass_and_missing_data_or_vekc_is_a_usage_failure(self):
        with tempfile.TemporaryDirectory() as root:
            data, vekc = tree(root, {"node": {"test_pass": 1, "test_operators": 1, "test_plan_at_four": 1}})
            output = os.path.join(root, "table.md")
            run = run_table(data, vekc, output)
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            with open(output, encoding="utf-8") as file:
                self.assertIn("| all | 3 | 1 | 1 | 1 | 0 | 0 |\n", file.read())
            empty = os.path.join(root, "empty")
            os.makedirs(empty)
            self.assertEqual(run_table(empty, vekc, output).returncode, 2)
            self.assertEqual(run_table(data, os.path.join(root, "no_vekc"), output).returncode, 2)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
