"""Ctrl+C during a run: the run stops after its step and Interrupted
carries what it made, the same bytes as far as it went."""

import os
import signal
import threading
import unittest

import numpy as np

import orvane


def interrupt_after(seconds: float) -> threading.Timer:
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


class StopTest(unittest.TestCase):
    def test_interrupt_gives_the_partial_run(self):
        params = dict(seed=1, boot_steps=5, extended_steps=20000)

        with self.assertRaises(orvane.Interrupted) as caught:
            interrupt_after(1.5)  # well into the extended steps, long before their end
            orvane.run(**params)
        self.assertIsInstance(caught.exception, KeyboardInterrupt)
        run = caught.exception.run
        self.assertFalse(run.complete)
        self.assertEqual(run.status, 130)
        self.assertEqual((run.record["stopped_by"], run.record["complete"]), ("SIGINT", False))
        steps = len(run.trace["step"])
        self.assertTrue(5 < steps < 20005, steps)
        # A run of just as many steps went the same way: the same rows, and
        # the same report until the stop (but for the announced length).
        whole = orvane.run(**dict(params, extended_steps=steps - 5))
        for name, column in whole.trace.items():
            np.testing.assert_array_equal(run.trace[name], column, err_msg=name)
        announced = whole.report.replace(b"(%d steps)" % (steps - 5), b"(20000 steps)")
        self.assertGreater(len(run.report), 0)
        self.assertEqual(run.report, announced[:len(run.report)])
        self.assertIn(b"Extended evolution (20000 steps)", run.report)

    def test_ensemble_interrupt_stops_every_run(self):
        with self.assertRaises(orvane.Interrupted) as caught:
            interrupt_after(0.5)
            orvane.ensemble([1, 2, 3], jobs=2, boot_steps=5, extended_steps=20000)
        runs = caught.exception.runs
        self.assertTrue(runs)
        self.assertTrue(all(not r.complete and r.status == 130 for r in runs))

    def test_a_stop_flag_shared_by_runs(self):
        stop = orvane.Stop()
        stop.request()
        self.assertTrue(stop.requested())
        from orvane import _options, _run
        run = _run.execute(_options.check(1, 5, 5, 4096, 4, True), True, False, stop)
        self.assertFalse(run.complete)
        stop.reset()
        self.assertFalse(stop.requested())
        self.assertTrue(_run.execute(_options.check(1, 1, 1, 4096, 4, True), True, False, stop).complete)


if __name__ == "__main__":
    unittest.main()
