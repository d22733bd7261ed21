"""kinfit for Python: kinetic binding models fitted to biosensor
sensorgrams by the kinfit library, with model curves, residuals and
linearised statistics.

    import kinfit
    curves = kinfit.datasets.load("biexponential")
    result = kinfit.fit_biexponential(curves, association_start=0, dissociation_start=300)
    print(result.table())

The package drives the shared libraries libkinfit.so (fitting) and
libkinfit_eval.so (model curves) through ctypes; see kinfit._library for
where they are looked for.
"""

from . import datasets, guess
from ._library import LibraryNotFound, ModelNotAvailable
from .fitting import (
    fit_biexponential,
    fit_dissociation,
    fit_heterogeneous,
    fit_masstransport,
    fit_standard,
    response_scale_for,
)
from .rate_models import (DEFAULT_MODEL, fit_heterogeneous_ligand, fit_model, fit_one_to_one,
                          fit_steady_state, fit_two_state, steady_state_beside)
from .bivalent import fit_bivalent_analyte
from .single_cycle import fit_single_cycle
from .types import Curve, FitResult, ParameterEstimate
from . import refit, simulate
from .bootstrap import bootstrap as bootstrap_intervals
from .comparison import Comparison, compare
from .diagnostics import diagnose
from .profiles import profiles as profile_intervals

__all__ = [
    "Comparison",
    "Curve",
    "FitResult",
    "LibraryNotFound",
    "ModelNotAvailable",
    "ParameterEstimate",
    "bootstrap_intervals",
    "compare",
    "datasets",
    "diagnose",
    "guess",
    "fit_biexponential",
    "fit_bivalent_analyte",
    "fit_dissociation",
    "fit_heterogeneous",
    "fit_masstransport",
    "DEFAULT_MODEL",
    "fit_model",
    "fit_heterogeneous_ligand",
    "fit_one_to_one",
    "fit_steady_state",
    "fit_two_state",
    "steady_state_beside",
    "fit_single_cycle",
    "fit_standard",
    "profile_intervals",
    "response_scale_for",
    "simulate",
]


def _plot(self, path=None, **options):
    """The figure of this fit (data, fitted curves, residuals, iteration
    history), written to `path` when given; see kinfit.plotting."""
    from .plotting import plot_result

    return plot_result(self, path, **options)


FitResult.plot = _plot


def _to_html(self, path, *, command=None):
    """Writes this fit as a self-contained HTML page (the plots, the
    parameter table, the iteration history and the settings, everything
    inline); see kinfit.html_report."""
    from .html_report import write_fit_page

    return write_fit_page(self, path, command=command)


FitResult.to_html = _to_html
