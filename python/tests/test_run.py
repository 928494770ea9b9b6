"""orvane.run gives the command line's bytes and rows."""

import os
import tempfile
import unittest

import numpy as np

import orvane
from support import as_floats, cli, read_csv, reference

CASES = [  # keywords, the command line's arguments, its report
    (dict(seed=1, boot_steps=5, extended_steps=5), ["--seed", "1", "--boot-steps", "5", "--extended-steps", "5"],
     "seed-1-boot5-ext5.out"),
    (dict(seed=1, boot_steps=30, extended_steps=30),
     ["--seed", "1", "--boot-steps", "30", "--extended-steps", "30"], "seed-1-boot30-ext30.out"),
]


class RunTest(unittest.TestCase):
    def test_report_is_the_programs_standard_output(self):
        for params, _, expected in CASES:
            with self.subTest(expected):
                run = orvane.run(**params)
                self.assertEqual(run.report, reference(expected))
                self.assertTrue(run.complete)
                self.assertEqual(run.status, 0)
                self.assertEqual(run.record["seed"], 1)
                self.assertEqual(run.record["exit_status"], 0)

    def test_trace_and_phases_are_the_programs_files(self):
        params, args, _ = CASES[0]
        with tempfile.TemporaryDirectory() as folder:
            trace_path = os.path.join(folder, "trace.csv")
            phases_path = os.path.join(folder, "phases.csv")
            done = cli(*args, "--no-fold", "--trace", trace_path, "--phases", phases_path)
            self.assertEqual(done.returncode, 0)
            trace, phases = read_csv(trace_path), read_csv(phases_path)
        run = orvane.run(**params, fold=False, phases=True)
        self.assertEqual(list(run.trace), list(orvane.TRACE_COLUMNS))
        self.assertEqual(list(run.trace["phase"]), trace["phase"])
        for name, dtype in (("step", np.int32), ("consensus", np.int32), ("locked", np.int8)):
            self.assertEqual(run.trace[name].dtype, dtype)
            np.testing.assert_array_equal(run.trace[name], np.array(trace[name], dtype=np.int64))
        for name in ("t", "var", "omega", "order", "mean_phase"):  # bit for bit: %.17g reads back exactly
            np.testing.assert_array_equal(run.trace[name], as_floats(trace[name]), err_msg=name)
        self.assertEqual(run.snapshots, [("end", int(phases["step"][0]))])
        slots = np.array(phases["slot"], dtype=np.int64)
        self.assertEqual(run.phases.shape, (1, slots.max() + 1, 2))
        np.testing.assert_array_equal(run.phases[0, slots, 0], as_floats(phases["phi"]))
        np.testing.assert_array_equal(run.phases[0, slots, 1], as_floats(phases["amp"]))

    def test_without_trace_and_phases(self):
        run = orvane.run(seed=3, boot_steps=2, extended_steps=2, trace=False)
        self.assertIsNone(run.trace)
        self.assertIsNone(run.phases)
        self.assertIn("seed=3", repr(run))
        with self.assertRaises(ValueError):
            run.to_xarray()

    def test_dataset_of_a_run(self):
        run = orvane.run(seed=2, boot_steps=3, extended_steps=4, phases=True)
        ds = run.to_xarray()
        self.assertEqual(dict(ds.sizes), {"step": 7, "snapshot": 1, "slot": run.phases.shape[1]})
        self.assertEqual(list(ds["phase"].values), ["boot"] * 3 + ["extended"] * 4)
        self.assertEqual(list(ds["phase_step"].values), [0, 1, 2, 0, 1, 2, 3])
        np.testing.assert_array_equal(ds["var"].values, run.trace["var"])
        np.testing.assert_array_equal(ds["phi"].values, run.phases[:, :, 0])
        for name, units in (("t", "s"), ("var", "rad"), ("omega", "rad"), ("order", "1"), ("mean_phase", "rad")):
            self.assertEqual(ds[name].attrs["units"], units)
            self.assertTrue(ds[name].attrs["long_name"])
        self.assertEqual((ds.attrs["seed"], ds.attrs["complete"], ds.attrs["exit_status"]), (2, 1, 0))
        self.assertEqual((ds.attrs["boot_steps"], ds.attrs["fold"]), (3, 1))
        self.assertEqual(ds.attrs["build_version"], orvane.__version__)
        for clock in ("started_at", "finished_at", "elapsed_s"):
            self.assertNotIn(clock, ds.attrs)


if __name__ == "__main__":
    unittest.main()
