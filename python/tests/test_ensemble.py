"""orvane.ensemble: seeds x steps, each seed's values those of its own run,
and the summary of each run; the dataset module on its own."""

import filecmp
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import numpy as np

import orvane

PARAMS = dict(boot_steps=3, extended_steps=5)


class EnsembleTest(unittest.TestCase):
    def test_dims_values_and_summary(self):
        seeds = [3, 1, 2]
        ds = orvane.ensemble(seeds, jobs=2, **PARAMS)
        self.assertEqual(dict(ds.sizes), {"seed": 3, "step": 8})
        self.assertEqual(ds["seed"].dtype, np.int64)
        self.assertEqual(list(ds["seed"].values), seeds)
        self.assertEqual(ds["step"].dtype, np.int32)
        for name in ("var", "order", "locked"):
            self.assertEqual(ds[name].dims, ("seed", "step"))
        for seed in seeds:
            with self.subTest(seed=seed):
                run = orvane.run(seed=seed, **PARAMS)
                row = ds.sel(seed=seed)
                for name in ("t", "var", "omega", "consensus", "locked", "order", "mean_phase"):
                    np.testing.assert_array_equal(row[name].values, run.trace[name], err_msg=name)
                var = run.trace["var"]
                self.assertEqual(float(row["var_first"]), var[0])
                self.assertEqual(float(row["var_last"]), var[-1])
                self.assertEqual(float(row["var_min"]), var.min())
                self.assertEqual(int(row["var_min_step"]), int(var.argmin()))
                self.assertEqual(int(row["lock_step"]), -1)
                self.assertEqual(float(row["order_max"]), run.trace["order"].max())
                self.assertEqual((int(row["complete"]), int(row["exit_status"])), (1, 0))
        self.assertEqual((ds.attrs["boot_steps"], ds.attrs["extended_steps"], ds.attrs["instances"]), (3, 5, 4096))
        self.assertNotIn("seed", ds.attrs)

    def test_a_short_run_is_padded(self):
        whole = orvane.run(seed=1, **PARAMS)
        cut = orvane.run(seed=2, **PARAMS)
        trace = {k: v[:4] for k, v in cut.dataset_trace().items()}
        record = dict(cut.record, complete=False, exit_status=130)
        ds = orvane.ensemble_dataset([(whole.dataset_trace(), whole.record), (trace, record)])
        self.assertTrue(np.isnan(ds["var"].values[1, 4:]).all())
        self.assertTrue((ds["consensus"].values[1, 4:] == -1).all())
        self.assertTrue((ds["locked"].values[1, 4:] == -1).all())
        self.assertEqual(float(ds["var_last"][1]), cut.trace["var"][3])
        self.assertEqual((int(ds["complete"][1]), int(ds["exit_status"][1])), (0, 130))

    def test_a_step_that_is_not_a_number_is_left_out_of_min_and_max(self):
        run = orvane.run(seed=1, **PARAMS)
        trace = {k: v.copy() for k, v in run.dataset_trace().items()}
        least, most = int(trace["var"].argmin()), int(trace["order"].argmax())
        trace["var"][0] = trace["order"][0] = np.nan
        if least == 0 or most == 0:
            self.skipTest("the extremes of this run are at its first step")
        ds = orvane.ensemble_dataset([(trace, run.record)])
        self.assertEqual((float(ds["var_min"][0]), int(ds["var_min_step"][0])), (trace["var"][least], least))
        self.assertEqual(float(ds["order_max"][0]), trace["order"][most])
        trace["var"][:] = np.nan
        self.assertEqual(int(orvane.ensemble_dataset([(trace, run.record)])["var_min_step"][0]), -1)

    def test_runs_of_other_builds_and_other_parameters(self):
        run = orvane.run(seed=1, **PARAMS)
        other = dict(run.record, seed=2, build=dict(run.record["build"], math="SSE2", revision="v0"))
        ds = orvane.ensemble_dataset([(run.dataset_trace(), run.record), (run.dataset_trace(), other)])
        math = ", ".join(sorted({"SSE2", run.record["build"]["math"]}))
        self.assertEqual(ds.attrs["build_math"], math)
        for name, value in (("instances", 8), ("fold", False), ("boot_steps", 2)):
            with self.subTest(name=name):
                changed = dict(run.record, parameters=dict(run.record["parameters"], **{name: value}))
                with self.assertRaisesRegex(ValueError, name):
                    orvane.ensemble_dataset([(run.dataset_trace(), run.record), (run.dataset_trace(), changed)])

    def test_progress_only_on_a_terminal(self):
        for tty in (False, True):
            with self.subTest(tty=tty):
                err = io.StringIO()
                err.isatty = lambda: tty
                with mock.patch.object(sys, "stderr", err):
                    orvane.ensemble([1, 2], jobs=1, boot_steps=1, extended_steps=1)
                self.assertEqual(err.getvalue().endswith("\rorvane: 2/2 runs (100%)\n"), tty)
                if not tty:
                    self.assertEqual(err.getvalue(), "")

    def test_dataset_module_stands_alone(self):
        # Loaded by its path, as a workflow loads it, in an interpreter that
        # cannot import the package: the same file from the same run.
        run = orvane.run(seed=1, **PARAMS)
        with tempfile.TemporaryDirectory() as folder:
            np.savez(os.path.join(folder, "trace.npz"), **run.dataset_trace())
            with open(os.path.join(folder, "record.json"), "w") as f:
                json.dump(run.record, f)
            script = (
                "import importlib.util, json, sys, numpy as np\n"
                "found = importlib.util.spec_from_file_location('d', sys.argv[1])\n"
                "d = importlib.util.module_from_spec(found); found.loader.exec_module(d)\n"
                "assert not any(m.startswith('orvane') for m in sys.modules), sys.modules.keys()\n"
                "trace = dict(np.load(sys.argv[2] + '/trace.npz'))\n"
                "record = json.load(open(sys.argv[2] + '/record.json'))\n"
                "d.write_netcdf(d.run_dataset(trace, record), sys.argv[2] + '/alone.nc')\n")
            run.to_netcdf(os.path.join(folder, "package.nc"))
            # Under other string hashings too: nothing in the file may follow a set's order.
            for hashing in ("0", "1", "2", "3"):
                with self.subTest(PYTHONHASHSEED=hashing):
                    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
                    env["PYTHONHASHSEED"] = hashing
                    done = subprocess.run([sys.executable, "-c", script,
                                           os.path.join(os.path.dirname(orvane.__file__), "dataset.py"), folder],
                                          env=env, capture_output=True, text=True, check=False)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertTrue(filecmp.cmp(os.path.join(folder, "alone.nc"),
                                                os.path.join(folder, "package.nc"), shallow=False))

if __name__ == "__main__":
    unittest.main()
