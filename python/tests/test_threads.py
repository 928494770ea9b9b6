"""Runs on several Python threads at once, each giving its bytes alone."""

import threading
import unittest

import numpy as np

import orvane

PARAMS = dict(boot_steps=30, extended_steps=30)


class ThreadsTest(unittest.TestCase):
    def test_two_threads_give_their_alone_bytes(self):
        alone = {seed: orvane.run(seed=seed, **PARAMS) for seed in (1, 2)}
        together = {}

        def one(seed):
            together[seed] = orvane.run(seed=seed, **PARAMS)

        threads = [threading.Thread(target=one, args=(seed,)) for seed in (1, 2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for seed in (1, 2):
            with self.subTest(seed=seed):
                self.assertEqual(together[seed].report, alone[seed].report)
                self.assertEqual(together[seed].record["final"], alone[seed].record["final"])
                for name, column in alone[seed].trace.items():
                    np.testing.assert_array_equal(together[seed].trace[name], column, err_msg=name)
        self.assertNotEqual(alone[1].report, alone[2].report)


if __name__ == "__main__":
    unittest.main()
