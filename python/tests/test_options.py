"""Bad keywords: the command line's words, as its own check says them."""

import unittest

import numpy as np

import orvane
from support import cli_error

BAD_VALUES = [  # keywords, the same values on the command line
    (dict(seed=-1), ["--seed", "-1"]),
    (dict(seed=2**32), ["--seed", "4294967296"]),
    (dict(boot_steps=-1), ["--boot-steps", "-1"]),
    (dict(extended_steps=2**31), ["--extended-steps", "2147483648"]),
    (dict(instances=0), ["--instances", "0"]),
    (dict(instances=8388609), ["--instances", "8388609"]),
    (dict(instances=99999999999), ["--instances", "99999999999"]),
    (dict(slots_per_instance=-10**30), ["--slots-per-instance", "-1000000000000000000000000000000"]),
    (dict(boot_steps=2**31 - 1, extended_steps=1), ["--boot-steps", "2147483647", "--extended-steps", "1"]),
    (dict(instances=8388608, slots_per_instance=256), ["--instances", "8388608", "--slots-per-instance", "256"]),
]

BAD_TYPES = [
    dict(seed=1.0), dict(seed="1"), dict(seed=True), dict(instances=None), dict(boot_steps=5.5),
    dict(fold=1), dict(trace="yes"), dict(phases=None),
]


class OptionsTest(unittest.TestCase):
    def test_bad_values_are_the_programs_lines(self):
        for params, args in BAD_VALUES:
            with self.subTest(**params):
                with self.assertRaises(ValueError) as caught:
                    orvane.run(**params)
                self.assertEqual(str(caught.exception), cli_error(*args))

    def test_bad_types(self):
        for params in BAD_TYPES:
            with self.subTest(**{k: repr(v) for k, v in params.items()}):
                with self.assertRaises(TypeError):
                    orvane.run(**params)
        with self.assertRaises(TypeError):
            orvane.run(1)  # keywords only
        with self.assertRaises(TypeError):
            orvane.ensemble([1], colour=2)

    def test_bad_ensembles(self):
        for seeds, params, words in (([], {}, "at least one seed"), ([3, 4, 3], {}, "seed 3 is given twice"),
                                     ([1], dict(jobs=0), "for jobs"), ([1], dict(boot_steps=-1), "--boot-steps")):
            with self.subTest(seeds=seeds, **params):
                with self.assertRaisesRegex(ValueError, words):
                    orvane.ensemble(seeds, **params)

    def test_numpy_integers_and_bools(self):
        run = orvane.run(seed=np.uint32(4), boot_steps=np.int64(1), extended_steps=1, fold=np.bool_(False),
                         trace=np.bool_(True))
        self.assertEqual((run.seed, run.record["parameters"]["fold"], len(run.trace["step"])), (4, False, 2))

    def test_a_ring_beyond_memory(self):
        # The slot index holds it, the machine cannot: refused before the run, in the program's words.
        with self.assertRaises(MemoryError) as caught:
            orvane.run(instances=8388608, slots_per_instance=255)
        self.assertRegex(str(caught.exception), r"^a ring of 2139095040 slots needs about 1460650 MiB of memory; ")


if __name__ == "__main__":
    unittest.main()
