#!/usr/bin/env python3
"""Tests of workflow/ensemble.py (python3 workflow/ensemble_test.py): the
seeds a config names, the generator's skip that spreads them, and the
summary row and the picture's statistics of a run's files."""

import json
import os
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


class Summary(unittest.TestCase):
    HEADER = "seed,phase,step,t,var,omega,consensus,locked\n"

    def files(self, doc, rows):
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: [os.unlink(os.path.join(folder, f)) for f in os.listdir(folder)]
                        and os.rmdir(folder))
        with open(os.path.join(folder, "run.json"), "w") as f:
            json.dump(doc, f)
        with open(os.path.join(folder, "run.trace.csv"), "w") as f:
            f.write(self.HEADER + "".join(rows))
        return os.path.join(folder, "run.json"), os.path.join(folder, "run.trace.csv")

    def doc(self, seed=9, boot=2, extended=3):
        return {"seed": seed, "complete": True, "exit_status": 0, "locks": [],
                "parameters": dict(DEFAULT, boot_steps=boot, extended_steps=extended)}

    def test_a_locked_run(self):
        # var falls to its least at extended step 0 (step 2 of the run), is as
        # low again later, and the ring locks at extended step 1 (step 3).
        rows = ["9,boot,0,1,1.80,0,0,0\n", "9,boot,1,2,1.7500000000000000,0,0,0\n",
                "9,extended,0,3,1e-7,0,1,0\n", "9,extended,1,4,2e-7,0,2,1\n",
                "9,extended,2,5,1.0E-7,0,3,1\n"]
        row = ensemble.summary_row(*self.files(self.doc(), rows))
        self.assertEqual(row, {
            "seed": 9, "boot_steps": 2, "extended_steps": 3, "instances": 4096,
            "slots_per_instance": 4, "fold": "true", "var_first": "1.80", "var_last": "1.0E-7",
            "var_min": "1e-7", "var_min_step": 2, "lock_step": 3, "complete": "true",
            "exit_status": 0})

    def test_an_unlocked_run_and_a_run_without_steps(self):
        row = ensemble.summary_row(*self.files(self.doc(), ["9,boot,0,1,nan,0,0,0\n",
                                                            "9,boot,1,2,1.5,0,0,0\n"]))
        self.assertEqual((row["var_first"], row["var_min"], row["var_min_step"], row["lock_step"]),
                         ("nan", "1.5", 1, ""))
        row = ensemble.summary_row(*self.files(self.doc(boot=0, extended=0), []))
        self.assertEqual([row[k] for k in ("var_first", "var_last", "var_min", "lock_step")],
                         ["", "", "", ""])

    def test_files_that_are_not_a_runs(self):
        doc = self.doc()
        bad = [
            (self.doc(seed=10), ["9,boot,0,1,1.8,0,0,0\n"]),  # another seed's trace
            ({k: v for k, v in doc.items() if k != "parameters"}, []),
            (doc, ["9,boot,0,1,1.8,0,0\n"]),
            (doc, ["9,boot,0,1,1.8x,0,0,0\n"]),
        ]
        for doc_, rows in bad:
            with self.assertRaises(ensemble.EnsembleError):
                ensemble.summary_row(*self.files(doc_, rows))
        json_path, trace_path = self.files(doc, [])
        with open(trace_path, "w") as f:
            f.write("seed,at,step,slot,phi,amp\n")
        with self.assertRaises(ensemble.EnsembleError):
            ensemble.summary_row(json_path, trace_path)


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


if __name__ == "__main__":
    unittest.main()
