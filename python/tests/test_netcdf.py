"""NetCDF files of runs: both readers read them back, the same dataset
gives the same bytes, and a file is written whole or not at all."""

import filecmp
import os
import stat
import tempfile
import time
import unittest

import numpy as np
import xarray as xr

import orvane


class NetcdfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = orvane.run(seed=5, boot_steps=4, extended_steps=4, phases=True)
        cls.datasets = {"run": cls.run_.to_xarray(),
                        "ensemble": orvane.ensemble([5, 6], jobs=2, boot_steps=4, extended_steps=4)}

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def test_round_trip_with_both_readers(self):
        for kind, ds in self.datasets.items():
            path = os.path.join(self.folder, f"{kind}.nc")
            orvane.write_netcdf(ds, path)
            for engine in ("netcdf4", "h5netcdf"):
                with self.subTest(kind=kind, engine=engine), xr.open_dataset(path, engine=engine) as back:
                    self.assertEqual(dict(back.sizes), dict(ds.sizes))
                    self.assertEqual(back.attrs, ds.attrs)
                    for name, variable in ds.variables.items():
                        self.assertEqual(back[name].dtype.kind if variable.dtype.kind != "O" else "O",
                                         variable.dtype.kind, name)
                        np.testing.assert_array_equal(back[name].values, variable.values, err_msg=name)
                        self.assertEqual(back[name].attrs, variable.attrs, name)

    def test_the_same_bytes_on_every_write(self):
        for kind, ds in self.datasets.items():
            with self.subTest(kind=kind):
                first, second = (os.path.join(self.folder, f"{kind}-{i}.nc") for i in (1, 2))
                orvane.write_netcdf(ds, first)
                time.sleep(1.1)  # a clock in the file would show
                orvane.write_netcdf(ds, second)
                self.assertTrue(filecmp.cmp(first, second, shallow=False))
        path = os.path.join(self.folder, "run-again.nc")
        orvane.run(seed=5, boot_steps=4, extended_steps=4, phases=True).to_netcdf(path)
        self.assertTrue(filecmp.cmp(path, os.path.join(self.folder, "run-1.nc"), shallow=False))

    def test_whole_or_not_at_all(self):
        target = os.path.join(self.folder, "taken")
        os.mkdir(target)  # a folder in the file's place
        pipe = os.path.join(self.folder, "pipe")
        os.mkfifo(pipe)  # not a regular file, as a device is not: never replaced
        for place, error in ((target, IsADirectoryError), (pipe, OSError)):
            with self.subTest(place=place), self.assertRaises(error):
                orvane.write_netcdf(self.datasets["run"], place)
        self.assertEqual(sorted(os.listdir(self.folder)), ["pipe", "taken"])
        self.assertEqual(os.listdir(target), [])
        self.assertTrue(stat.S_ISFIFO(os.lstat(pipe).st_mode))
        os.unlink(pipe)
        # A link is written through: the file it names is replaced, the link stays.
        os.mkdir(os.path.join(self.folder, "real"))
        named = os.path.join(self.folder, "real", "r.nc")
        open(named, "wb").close()
        link = os.path.join(self.folder, "link.nc")
        os.symlink(named, link)
        orvane.write_netcdf(self.datasets["run"], link)
        self.assertTrue(os.path.islink(link))
        with xr.open_dataset(named, engine="h5netcdf") as back:
            self.assertEqual(back.attrs["seed"], 5)
        os.unlink(link)
        os.unlink(named)
        os.rmdir(os.path.join(self.folder, "real"))
        path = os.path.join(self.folder, "run.nc")
        with open(path, "wb") as f:
            f.write(b"old")
        orvane.write_netcdf(self.datasets["run"], path)  # replaced whole
        with xr.open_dataset(path, engine="h5netcdf") as back:
            self.assertEqual(back.attrs["seed"], 5)
        self.assertEqual(sorted(os.listdir(self.folder)), ["run.nc", "taken"])


if __name__ == "__main__":
    unittest.main()
