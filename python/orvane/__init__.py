"""orvane in Python: the ring of coupled phase oscillators, run by the
program's own library, its results as numpy arrays and xarray datasets.

    import orvane
    r = orvane.run(seed=7, extended_steps=200)
    r.report                   # bytes, as `orvane --seed 7 --extended-steps 200` prints them
    r.trace["var"]             # numpy arrays, the --trace columns
    r.to_netcdf("seed-7.nc")

    ds = orvane.ensemble(range(1, 9), extended_steps=100)   # seed x step
    orvane.write_netcdf(ds, "ensemble.nc")
"""

from . import dataset
from ._core import Stop
from ._core import version as _library_version
from ._ensemble import ensemble
from ._run import TRACE_COLUMNS, Interrupted, Run, run
from .dataset import ensemble_dataset, run_dataset, write_netcdf

# Shown as orvane.Run and orvane.Interrupted (in a traceback too), where a
# user finds them, rather than by the private module that defines them.
Run.__module__ = Interrupted.__module__ = __name__

__version__: str = _library_version.split()[-1]
__all__ = ["run", "ensemble", "Run", "Interrupted", "Stop", "TRACE_COLUMNS", "dataset", "run_dataset",
           "ensemble_dataset", "write_netcdf", "__version__"]
