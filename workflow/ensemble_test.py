#!/usr/bin/env python3
"""Tests of workflow/ensemble.py (python3 workflow/ensemble_test.py): the
seeds a config names, the generator's skip that spreads them, the checks of
a config's values, the summary row and the picture's statistics of a run's
files, the arrays of a run's files for ensemble.nc, and the picture of runs
in a folder with a hostile name."""

import json
import math
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ensemble  # noqa: E402

DEFAULT = dict(boot_steps=500, extended_steps=1000, instances=4096, slots_per_instance=4,
               fold=True)


def step(state):
    return (state * 214013 + 2531011) % 2**32


class Skip(unittest.TestCase):
    def test_skip_is_that_many_draws(self):
        for seed in (0, 1, 2**32 - 1, 1765000000):
            state = seed
            for n in range(300):
                self.assertEqual(ensemble.lcg_skip(seed, n), state, (seed, n))
                state = step(state)

    def test_skips_add_up_around_the_whole_cycle(self):
        for seed, a, b in ((1, 2**31 + 12345, 2**31 - 1), (77, 0x9E3779B9, 5 * 0x9E3779B9),
                           (2**32 - 1, 48447516, 2**32 - 48447516)):
            self.assertEqual(ensemble.lcg_skip(ensemble.lcg_skip(seed, a), b),
                             ensemble.lcg_skip(seed, a + b))
        # One cycle of 2^32 states: half of it does not come back.
        self.assertNotEqual(ensemble.lcg_skip(5, 2**31), 5)
        self.assertEqual(ensemble.lcg_skip(ensemble.lcg_skip(5, 2**31), 2**31), 5)


class Seeds(unittest.TestCase):
    def test_config_forms(self):
        drawn = ensemble.drawn_seeds(3, 1)
        cases = [
            (16, 1, ensemble.drawn_seeds(16, 1)),
            ("3", 1, drawn),
            (3, "1", drawn),
            ([7, 42], 1, [7, 42]),
            (["42", "7"], 1, [42, 7]),  # as --config seeds=[42,7] gives them
            ("5-7", 1, [5, 6, 7]),
            ("5..7", 1, [5, 6, 7]),
            ("4294967295-4294967295", 1, [4294967295]),
        ]
        for given, master, want in cases:
            self.assertEqual(ensemble.seed_list(given, master), want, given)

    def test_bad_config_forms(self):
        for given in (0, -3, "7-5", [7, 7], [], "abc", [4294967296], ["x"], True, 2.5, "1-2-3"):
            with self.assertRaises(ensemble.EnsembleError, msg=repr(given)):
                ensemble.seed_list(given, 1)
        with self.assertRaises(ensemble.EnsembleError):
            ensemble.seed_list(4, 2**32)

    def test_drawn_seeds_are_reproducible(self):
        # The README promises these: the study of --config seeds=4 (master 1).
        self.assertEqual(ensemble.drawn_seeds(4, 1), [1, 239861944, 3915203507, 4167403362])

    def test_drawn_seeds_are_distinct_spread_and_grow(self):
        seeds = ensemble.drawn_seeds(20000, 1765000000)
        self.assertEqual(len(set(seeds)), len(seeds))
        self.assertEqual(seeds[:64], ensemble.drawn_seeds(64, 1765000000))
        # Spread over the 32-bit range: every sixteenth of it holds about a
        # sixteenth of them.
        counts = [0] * 16
        for s in seeds:
            counts[s >> 28] += 1
        self.assertTrue(all(1000 <= c <= 1500 for c in counts), counts)
        # Seeds next to each other in value would start with nearly equal draws.
        ordered = sorted(seeds[:1000])
        self.assertGreater(min(b - a for a, b in zip(ordered, ordered[1:])), 16)

    def test_runs_keep_their_draws_apart(self):
        # 2^32 states hold the draws of about 88 default runs; the spacing
        # keeps 55 of them apart, so any count up to that.
        span = ensemble.draws_per_run(DEFAULT)
        self.assertEqual(span, 48447488)  # the program takes 48447516 from seed 7
        for count, apart in ((1, 1), (16, 16), (55, 55), (56, 55), (1000, 55)):
            self.assertEqual(ensemble.disjoint_runs(count, DEFAULT), apart, count)
        positions = sorted(i * ensemble.SEED_STEP % 2**32 for i in range(16))
        self.assertGreaterEqual(ensemble.min_gap(positions), 3 * span)


CONFIG = dict(seeds=16, master_seed=1, out="ensemble", orvane="", **DEFAULT)
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Config(unittest.TestCase):
    def test_values_at_the_programs_limits(self):
        cases = [
            (dict(boot_steps=0, extended_steps=2147483647), {}),
            (dict(boot_steps=2147483000, extended_steps=647), {}),
            (dict(instances=1, slots_per_instance=2147483647), {}),
            (dict(instances=8388608, slots_per_instance=255), {}),
            (dict(instances="12", fold="False"), dict(instances=12, fold=False)),
            (dict(fold=0), dict(fold=False)),
        ]
        for given, changed in cases:
            config = dict(CONFIG, **given)
            _, params, _, _, _ = ensemble.check_config(config, CHECKOUT)
            want = {k: config[k] for k in ensemble.PARAMETERS}
            want.update(changed)
            self.assertEqual(params, want, given)

    def test_steps_between_saves(self):
        # Not given: config.yaml's default, which is the module's; 0 saves
        # only when a run is stopped and at its end.
        with open(os.path.join(CHECKOUT, "workflow", "config.yaml")) as f:
            self.assertIn(f"\nsave_every: {ensemble.SAVE_EVERY}\n", f.read())
        for given, want in ((None, ensemble.SAVE_EVERY), (0, 0), ("25", 25),
                            (2147483647, 2147483647)):
            config = dict(CONFIG) if given is None else dict(CONFIG, save_every=given)
            self.assertEqual(ensemble.check_config(config, CHECKOUT)[4], want, given)

    def test_time_limits_leave_room_for_the_warning(self):
        # The README's table: the standard run asks 3 minutes; Slurm's
        # warning comes up to 2 minutes before the limit.
        big = dict(DEFAULT, instances=524288)  # 4,194,304 slots after the fold
        for p, minutes in ((DEFAULT, 3), (dict(DEFAULT, boot_steps=0, extended_steps=0), 3),
                           (big, 97)):
            self.assertEqual(ensemble.runtime_minutes(p), minutes, p)

    def test_bad_values_are_named_with_their_range(self):
        # Each bad value, and the error's line.
        cases = [
            (dict(boot_steps=-1), "boot_steps: -1 is not a whole number from 0 to 2147483647"),
            (dict(extended_steps=2147483648),
             "extended_steps: 2147483648 is not a whole number from 0 to 2147483647"),
            (dict(boot_steps=2147483647, extended_steps=1),
             "boot_steps + extended_steps: 2147483647 + 1 is more than 2147483647"),
            (dict(instances=0), "instances: 0 is not a whole number from 1 to 8388608"),
            (dict(instances=8388609), "instances: 8388609 is not a whole number from 1 to 8388608"),
            (dict(slots_per_instance=0),
             "slots_per_instance: 0 is not a whole number from 1 to 2147483647"),
            (dict(instances=8388608, slots_per_instance=256),
             "instances x slots_per_instance: 8388608 x 256 is more than 2147483647"),
            (dict(boot_steps=2.0), "boot_steps: 2.0 is not a whole number from 0 to 2147483647"),
            (dict(boot_steps=True), "boot_steps: True is not a whole number from 0 to 2147483647"),
            (dict(instances="-4"), "instances: '-4' is not a whole number from 1 to 8388608"),
            (dict(instances="\u0664"),  # a digit, but not an ASCII one
             "instances: '\u0664' is not a whole number from 1 to 8388608"),
            (dict(fold="yes please"), "fold: 'yes please' is neither true nor false"),
            (dict(fold=2), "fold: 2 is neither true nor false"),
            (dict(master_seed=-1), "master_seed: -1 is not a whole number from 0 to 4294967295"),
            (dict(master_seed=2**32),
             "master_seed: 4294967296 is not a whole number from 0 to 4294967295"),
            (dict(seeds=0), "seeds: 0 is not a whole number from 1 to 4294967296"),
            (dict(seeds=[1, -1]), "seeds: -1 is not a whole number from 0 to 4294967295"),
            (dict(seeds="1-2\nboot_steps: 3"),
             "seeds: '1-2\\nboot_steps: 3' is neither a count (16), a list ([7, 42]) nor a "
             "range (1-16)"),
            (dict(boot_step=5), "'boot_step' is not a key of this workflow (its keys: seeds, "
             "master_seed, boot_steps, extended_steps, instances, slots_per_instance, fold, "
             "save_every, out, orvane)"),
            (dict(save_every=-1), "save_every: -1 is not a whole number from 0 to 2147483647"),
            (dict(save_every="100 steps"),
             "save_every: '100 steps' is not a whole number from 0 to 2147483647"),
            (dict(orvane="./no/such/orvane"), "orvane: './no/such/orvane' is not a program that "
             "can be run"),
            (dict(orvane=7), "orvane: 7 is not a program's path or name"),
        ]
        for given, line in cases:
            with self.assertRaises(ensemble.EnsembleError, msg=repr(given)) as caught:
                ensemble.check_config(dict(CONFIG, **given), CHECKOUT)
            self.assertEqual(str(caught.exception), line)
        for key in ("boot_steps", "seeds", "out"):
            config = dict(CONFIG)
            del config[key]
            with self.assertRaisesRegex(ensemble.EnsembleError, f"^{key}: missing"):
                ensemble.check_config(config, CHECKOUT)

    def test_a_long_value_stays_one_short_line(self):
        with self.assertRaises(ensemble.EnsembleError) as caught:
            ensemble.check_config(dict(CONFIG, fold="\x1b[2J" + "x\n" * 100), CHECKOUT)
        line = str(caught.exception)
        self.assertNotIn("\n", line)
        self.assertNotIn("\x1b", line)
        self.assertLess(len(line), 120)

    def test_what_passes_to_a_clusters_jobs(self):
        for arg, passes in (("out=study", True), ("out=a b/\u00fcber", True), ("seeds=[1,2]", True),
                            ("out=`x` $(y) \"z\"", True), ("out=it's", False),
                            ("out=a'$(touch x)", False), ("out=a\\b", False),
                            ("out=a\nb", False), ("out=a\tb", False)):
            self.assertEqual(ensemble.passes_to_cluster_jobs(arg), passes, arg)

    def test_output_folder(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        for folder in ("study", "plain/runs", "logs-a-file"):
            os.makedirs(os.path.join(root, folder))
        for f in ("a-file", "plain/logs", "logs-a-file/logs"):
            open(os.path.join(root, f), "w").close()
        os.symlink("nowhere", os.path.join(root, "dangling"))
        # A name with newlines, quotes and commands is a folder like any other.
        odd = "x`touch p`$(touch q) \"'\n\u00fcber"
        good = [
            ("study", "study/"), ("study/", "study/"), ("new/deeper", "new/deeper/"),
            (odd, odd + "/"), (".", ""), ("./", ""), ("/", "/"), ("-dash", "-dash/"),
            (2024, "2024/"),
        ]
        bad = [
            ("", "out: empty: name a folder (out=. for the current one)"),
            (None, "out: empty: name a folder (out=. for the current one)"),
            ("a-file", "out: 'a-file' exists and is not a folder"),
            ("a-file/x", "out: 'a-file/x' lies in 'a-file', which is not a folder"),
            ("plain", "out: 'plain/logs' exists and is not a folder"),
            ("logs-a-file/", "out: 'logs-a-file/logs' exists and is not a folder"),
            ("dangling", "out: 'dangling' exists and is not a folder"),
            ("a{seed}", "out: 'a{seed}' holds a brace or a NUL, which a Snakemake path cannot "
             "hold"),
            (["x"], "out: ['x'] is not a folder name"),
        ]
        here = os.getcwd()
        os.chdir(root)
        try:
            for given, prefix in good:
                self.assertEqual(ensemble.output_folder(given), prefix, given)
            for given, line in bad:
                with self.assertRaises(ensemble.EnsembleError, msg=repr(given)) as caught:
                    ensemble.output_folder(given)
                self.assertEqual(str(caught.exception), line)
        finally:
            os.chdir(here)


class Summary(unittest.TestCase):
    HEADER = "seed,phase,step,t,var,omega,consensus,locked,order,mean_phase\n"
    # The trace of a build before the order parameter.
    HEADER_WITHOUT_ORDER = "seed,phase,step,t,var,omega,consensus,locked\n"

    def files(self, doc, rows, header=HEADER):
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: [os.unlink(os.path.join(folder, f)) for f in os.listdir(folder)]
                        and os.rmdir(folder))
        with open(os.path.join(folder, "run.json"), "w") as f:
            json.dump(doc, f)
        with open(os.path.join(folder, "run.trace.csv"), "w") as f:
            f.write(header + "".join(rows))
        return os.path.join(folder, "run.json"), os.path.join(folder, "run.trace.csv")

    def doc(self, seed=9, boot=2, extended=3):
        return {"seed": seed, "complete": True, "exit_status": 0, "locks": [],
                "parameters": dict(DEFAULT, boot_steps=boot, extended_steps=extended)}

    def test_a_locked_run(self):
        # var falls to its least at extended step 0 (step 2 of the run), is as
        # low again later, and the ring locks at extended step 1 (step 3); R
        # is greatest at step 1, and as great again at step 4.
        rows = ["9,boot,0,1,1.80,0,0,0,0.25,1\n", "9,boot,1,2,1.7500000000000000,0,0,0,0.50,2\n",
                "9,extended,0,3,1e-7,0,1,0,nan,3\n", "9,extended,1,4,2e-7,0,2,1,0.125,4\n",
                "9,extended,2,5,1.0E-7,0,3,1,5e-1,5\n"]
        row = ensemble.summary_row(*self.files(self.doc(), rows))
        self.assertEqual(row, {
            "seed": 9, "boot_steps": 2, "extended_steps": 3, "instances": 4096,
            "slots_per_instance": 4, "fold": "true", "var_first": "1.80", "var_last": "1.0E-7",
            "var_min": "1e-7", "var_min_step": 2, "lock_step": 3, "complete": "true",
            "exit_status": 0, "order_last": "5e-1", "order_max": "0.50"})
        # The same run's trace from a build without R: the same row, R empty.
        old = [",".join(r.split(",")[:8]) + "\n" for r in rows]
        row_old = ensemble.summary_row(*self.files(self.doc(), old, self.HEADER_WITHOUT_ORDER))
        self.assertEqual(row_old, dict(row, order_last="", order_max=""))

    def test_an_unlocked_run_and_a_run_without_steps(self):
        row = ensemble.summary_row(*self.files(self.doc(), ["9,boot,0,1,nan,0,0,0,nan,0\n",
                                                            "9,boot,1,2,1.5,0,0,0,nan,0\n"]))
        self.assertEqual((row["var_first"], row["var_min"], row["var_min_step"], row["lock_step"],
                          row["order_last"], row["order_max"]), ("nan", "1.5", 1, "", "nan", ""))
        for header in (self.HEADER, self.HEADER_WITHOUT_ORDER):
            row = ensemble.summary_row(*self.files(self.doc(boot=0, extended=0), [], header))
            self.assertEqual([row[k] for k in ("var_first", "var_last", "var_min", "lock_step",
                                               "order_last", "order_max")], [""] * 6)

    def test_the_columns_before_r_keep_their_place(self):
        # Readers of earlier tables take these by position.
        self.assertEqual(ensemble.SUMMARY_COLUMNS[:13], [
            "seed", "boot_steps", "extended_steps", "instances", "slots_per_instance", "fold",
            "var_first", "var_last", "var_min", "var_min_step", "lock_step", "complete",
            "exit_status"])

    def test_files_that_are_not_a_runs(self):
        doc = self.doc()
        old = self.HEADER_WITHOUT_ORDER
        bad = [
            (self.doc(seed=10), ["9,boot,0,1,1.8,0,0,0,0.5,0\n"], self.HEADER),  # another seed's
            ({k: v for k, v in doc.items() if k != "parameters"}, [], self.HEADER),
            (doc, ["9,boot,0,1,1.8,0,0,0\n"], self.HEADER),  # R's columns missing
            (doc, ["9,boot,0,1,1.8,0,0,0,0.5,0\n"], old),    # columns the header lacks
            (doc, ["9,boot,0,1,1.8,0,0\n"], old),
            (doc, ["9,boot,0,1,1.8x,0,0,0\n"], old),
            (doc, ["9,boot,0,1,1.8,0,0,0,0.5x,0\n"], self.HEADER),
        ]
        for doc_, rows, header in bad:
            with self.assertRaises(ensemble.EnsembleError, msg=rows):
                ensemble.summary_row(*self.files(doc_, rows, header))
        json_path, trace_path = self.files(doc, [])
        with open(trace_path, "w") as f:
            f.write("seed,at,step,slot,phi,amp\n")
        with self.assertRaises(ensemble.EnsembleError):
            ensemble.summary_row(json_path, trace_path)


class Dataset(unittest.TestCase):
    """The arrays of a run's files for ensemble.nc (numpy only: dataset.py
    itself is tested where it lives)."""

    def setUp(self):
        try:
            import numpy
        except ImportError:
            if os.environ.get("ORVANE_ENSEMBLE_REQUIRED") == "1":
                raise
            self.skipTest("numpy is not installed")
        self.np = numpy
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def trace(self, text, name="t.csv"):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_columns_are_the_values_the_text_stands_for(self):
        # 17 significant digits, as the program writes them: the very double.
        rows = ("7,boot,0,3.0517578125e-05,1.6477731122873154,3.0517578125000001e-07,0,0,"
                "0.13024650367561821,0.72298919432894326\n"
                "7,extended,4,0.1,nan,1e-300,-3,1,5e-324,-3.1415926535897931\n")
        got = ensemble.trace_arrays(self.trace(Summary.HEADER + rows), 7, self.np)
        np = self.np
        want = dict(phase=(["boot", "extended"], "U"), phase_step=([0, 4], np.int32),
                    t=([3.0517578125e-05, 0.1], np.float64),
                    var=([1.6477731122873154, float("nan")], np.float64),
                    omega=([3.0517578125000001e-07, 1e-300], np.float64),
                    consensus=([0, -3], np.int32), locked=([0, 1], np.int8),
                    order=([0.13024650367561821, 5e-324], np.float64),
                    mean_phase=([0.72298919432894326, -3.1415926535897931], np.float64))
        self.assertEqual(sorted(got), sorted(want))
        for key, (values, kind) in want.items():
            if kind == "U":
                self.assertEqual(got[key].dtype.kind, "U", key)
            else:
                self.assertEqual(got[key].dtype, np.dtype(kind), key)
            np.testing.assert_array_equal(got[key], np.array(values, dtype=got[key].dtype), key)
        self.assertEqual(got["t"][0].hex(), float.fromhex("0x1.0p-15").hex())

    def test_a_trace_without_r_and_one_without_steps(self):
        old = self.trace(Summary.HEADER_WITHOUT_ORDER + "7,boot,0,1,1.5,0,0,0\n")
        got = ensemble.trace_arrays(old, 7, self.np)
        self.assertTrue(self.np.isnan(got["order"]).all() and self.np.isnan(got["mean_phase"]).all())
        self.assertEqual(got["var"].tolist(), [1.5])
        got = ensemble.trace_arrays(self.trace(Summary.HEADER), 7, self.np)
        self.assertEqual({k: len(v) for k, v in got.items()}, {k: 0 for k in got})
        self.assertEqual(got["locked"].dtype, self.np.int8)

    def test_rows_that_are_not_a_runs(self):
        for row in ("8,boot,0,1,1.5,0,0,0,0.5,1\n",        # another seed's
                    "7,fold,0,1,1.5,0,0,0,0.5,1\n",        # no such phase
                    "7,boot,0,1,1.5,0,0,2,0.5,1\n",        # locked neither 0 nor 1
                    "7,boot,0,1,1.5,0,0,0,0.5x,1\n",
                    "7,boot,2147483648,1,1.5,0,0,0,0.5,1\n",  # beyond int32
                    "7,boot,0,1,1.5,0,0,0,0.5\n"):
            with self.assertRaises(ensemble.EnsembleError, msg=row):
                ensemble.trace_arrays(self.trace(Summary.HEADER + row), 7, self.np)

    def test_the_runs_reach_the_module_in_the_seeds_order(self):
        # A module with the dataset module's two functions, which writes what
        # it was given.
        module = self.trace("import json\n"
                            "def ensemble_dataset(runs):\n"
                            "    return [(rec['seed'], tr['var'].tolist()) for tr, rec in runs]\n"
                            "def write_netcdf(dataset, path):\n"
                            "    with open(path, 'w') as f:\n"
                            "        json.dump(dataset, f)\n", "dataset.py")
        jsons, traces = [], []
        for seed in (30, 4):
            jsons.append(self.trace(json.dumps({"seed": seed, "locks": []}), f"{seed}.json"))
            traces.append(self.trace(Summary.HEADER + f"{seed},boot,0,1,{seed}.5,0,0,0,0.5,1\n",
                                     f"{seed}.trace.csv"))
        out = os.path.join(self.folder, "ensemble.nc")
        ensemble.write_dataset(jsons, traces, module, out)
        with open(out) as f:
            self.assertEqual(json.load(f), [[30, [30.5]], [4, [4.5]]])
        with self.assertRaisesRegex(ensemble.EnsembleError, "python/orvane/dataset.py"):
            ensemble.write_dataset(jsons, traces, os.path.join(self.folder, "none.py"), out)
        # Runs that make no one dataset (another build, other parameters): one line.
        refusing = self.trace("def ensemble_dataset(runs):\n"
                              "    raise ValueError('the run of seed 4 has another build')\n",
                              "refusing.py")
        with self.assertRaisesRegex(ensemble.EnsembleError,
                                    "^ensemble.nc: the run of seed 4 has another build$"):
            ensemble.write_dataset(jsons, traces, refusing, out)

    def test_missing_packages_are_named_on_one_line(self):
        for name in ("numpy", "xarray", "netCDF4"):
            saved = sys.modules.get(name)
            sys.modules[name] = None  # import then fails as if it were not installed
            try:
                with self.assertRaises(ensemble.EnsembleError, msg=name) as caught:
                    ensemble.numerical_modules()
            finally:
                if saved is None:
                    del sys.modules[name]
                else:
                    sys.modules[name] = saved
            line = str(caught.exception)
            self.assertNotIn("\n", line)
            self.assertIn("python3-xarray python3-netcdf4", line)


class Picture(unittest.TestCase):
    @unittest.skipUnless(shutil.which("gnuplot") or os.environ.get("ORVANE_ENSEMBLE_REQUIRED") == "1",
                         "gnuplot is not installed")
    def test_a_hostile_folder_name_is_only_a_name(self):
        # Every command in the name would leave a file pwned-N in the test's
        # folder, wherever it ran ($PWNED holds the path: a name has no /).
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        os.environ["PWNED"] = os.path.join(root, "pwned")
        self.addCleanup(os.environ.pop, "PWNED")
        name = "x`touch $PWNED-1`$(touch $PWNED-2);touch $PWNED-3 \"; ' \\\n\u00fcber |x"
        out = os.path.join(root, name)
        os.makedirs(os.path.join(out, "runs"))
        jsons, traces = [], []
        for seed, var in ((5, 1.5), (6, 1.25)):
            doc = {"seed": seed, "complete": True, "exit_status": 0, "locks": [],
                   "parameters": dict(DEFAULT, boot_steps=2, extended_steps=1)}
            jsons.append(os.path.join(out, "runs", f"{seed}.json"))
            traces.append(os.path.join(out, "runs", f"{seed}.trace.csv"))
            with open(jsons[-1], "w") as f:
                json.dump(doc, f)
            # Run 6 as a build before the order parameter wrote it: a folder
            # may hold both.
            header, r = ((Summary.HEADER, f",{0.25 * var},1") if seed == 5 else
                         (Summary.HEADER_WITHOUT_ORDER, ""))
            with open(traces[-1], "w") as f:
                f.write(header + "".join(f"{seed},{phase},{step},{step},{var + step},0,0,0{r}\n"
                                         for phase, step in (("boot", 0), ("boot", 1),
                                                             ("extended", 0))))
        summary = os.path.join(out, "summary.csv")
        ensemble.write_summary(jsons, traces, summary)
        ensemble.draw_picture(summary, traces, os.path.join(out, "ensemble.png"))
        self.assertEqual(sorted(os.listdir(root)), [name])
        self.assertEqual(sorted(os.listdir(out)), ["ensemble.png", "runs", "summary.csv"])
        with open(os.path.join(out, "ensemble.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    @unittest.skipUnless(shutil.which("gnuplot") or os.environ.get("ORVANE_ENSEMBLE_REQUIRED") == "1",
                         "gnuplot is not installed")
    def test_studies_small_and_large_are_drawn(self):
        # Final vars: one run; runs that end alike (bins and labels a few
        # 1e-9 apart); fewer runs than a band needs; a band and its runs.
        # gnuplot stops on any value it cannot read, and its warnings would
        # fill the workflow's log: neither may happen.
        for finals in ([1.8], [1.8, 1.8, 1.8], [1.79, 1.8, 1.83, 1.81],
                       [1.75 + 0.01 * k for k in range(12)]):
            out = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, out)
            jsons, traces = [], []
            for seed, var in enumerate(finals, 1):
                doc = {"seed": seed, "complete": True, "exit_status": 0,
                       "parameters": dict(DEFAULT, boot_steps=2, extended_steps=2)}
                jsons.append(os.path.join(out, f"{seed}.json"))
                traces.append(os.path.join(out, f"{seed}.trace.csv"))
                with open(jsons[-1], "w") as f:
                    json.dump(doc, f)
                with open(traces[-1], "w") as f:
                    f.write(Summary.HEADER + "".join(
                        f"{seed},{phase},{step},{step},{var + 1e-4 * step},0,0,0,"
                        f"{0.01 + 0.001 * step},1\n"
                        for phase, step in (("boot", 0), ("boot", 1), ("extended", 0),
                                            ("extended", 1))))
            ensemble.write_summary(jsons, traces, os.path.join(out, "summary.csv"))
            with tempfile.TemporaryFile() as err:
                saved = os.dup(2)
                os.dup2(err.fileno(), 2)  # gnuplot's standard error
                try:
                    ensemble.draw_picture(os.path.join(out, "summary.csv"), traces,
                                          os.path.join(out, "ensemble.png"))
                finally:
                    os.dup2(saved, 2)
                    os.close(saved)
                err.seek(0)
                self.assertEqual(err.read().decode(), "", finals)
            self.assertTrue(os.path.isfile(os.path.join(out, "ensemble.png")), finals)


class SlurmProfiles(unittest.TestCase):
    """The Slurm profile of Snakemake 7 (config.yaml) and that of Snakemake 8
    and later (config.v8+.yaml, cluster-generic executor) must submit,
    follow and cancel the jobs alike."""

    def test_both_profiles_run_the_same_commands(self):
        try:
            import yaml
        except ImportError:
            if os.environ.get("ORVANE_ENSEMBLE_REQUIRED") == "1":
                raise
            self.skipTest("PyYAML is not installed")
        folder = os.path.join(CHECKOUT, "workflow", "profiles", "slurm")
        with open(os.path.join(folder, "config.yaml")) as f:
            v7 = yaml.safe_load(f)
        with open(os.path.join(folder, "config.v8+.yaml")) as f:
            v8 = yaml.safe_load(f)
        self.assertEqual(v8["executor"], "cluster-generic")
        for old, new in (("cluster", "cluster-generic-submit-cmd"),
                         ("cluster-status", "cluster-generic-status-cmd"),
                         ("cluster-cancel", "cluster-generic-cancel-cmd")):
            self.assertTrue(v7[old], old)
            self.assertEqual(v8[new], v7[old], new)
        # Every other option alike, and none of Snakemake 7's that 8 removed.
        renamed = {"cluster", "cluster-status", "cluster-cancel"}
        self.assertEqual({k: v for k, v in v7.items() if k not in renamed},
                         {k: v for k, v in v8.items() if not k.startswith("cluster-generic-")
                          and k != "executor"})
        self.assertTrue(v7["cluster"].startswith("sbatch --parsable "))
        for script in (v7["jobscript"], v7["cluster-status"]):
            self.assertTrue(os.path.isfile(os.path.join(folder, script)), script)


class Statistics(unittest.TestCase):
    def test_quantiles_interpolate_between_order_statistics(self):
        for values, p, want in (([1, 2, 3, 4], 0.1, 1.3), ([1, 2, 3, 4], 0.5, 2.5),
                                ([1, 2, 3, 4], 0.9, 3.7), ([5], 0.9, 5), ([1, 3], 1.0, 3)):
            self.assertAlmostEqual(ensemble.quantile(values, p), want, msg=(values, p))

    def test_histogram_counts_every_value_once(self):
        counts, width = ensemble.histogram([1.0, 1.5, 2.0, 2.0, 3.0], 4)
        self.assertEqual(width, 0.5)
        self.assertEqual(counts, [(1.25, 1), (1.75, 1), (2.25, 2), (2.75, 1)])  # 1.5 opens bin 2
        counts, width = ensemble.histogram([1.8, 1.8], 5)
        self.assertGreater(width, 0)
        self.assertEqual(sum(c for _, c in counts), 2)

    def test_tick_steps_are_round_and_keep_labels_apart(self):
        # (span, step): 1, 2 or 5 times a power of ten, more than 3.2 and at
        # most 8 steps a span.
        for span, want in ((0.019, 0.005), (1.0, 0.2), (0.8, 0.1), (7.0, 1.0), (0.03, 0.005),
                           (3e-9, 5e-10), (0.0, 1.0)):
            step = ensemble.tick_step(span)
            self.assertTrue(math.isclose(step, want, rel_tol=1e-9), (span, step))
            if span:
                self.assertTrue(3.2 < span / step <= 8 + 1e-9, (span, step))


if __name__ == "__main__":
    unittest.main()
