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
from .types import Curve, FitResult, ParameterEstimate

# The other entry points are imported when first used (PEP 562): the
# command line's `fit` and `batch` need none of them, and importing them all
# would add a tenth of a second to every start. name -> (module, attribute;
# None for the module itself).
_LAZY = {
    "DEFAULT_MODEL": ("rate_models", "DEFAULT_MODEL"),
    "fit_heterogeneous_ligand": ("rate_models", "fit_heterogeneous_ligand"),
    "fit_model": ("rate_models", "fit_model"),
    "fit_one_to_one": ("rate_models", "fit_one_to_one"),
    "fit_steady_state": ("rate_models", "fit_steady_state"),
    "fit_two_state": ("rate_models", "fit_two_state"),
    "steady_state_beside": ("rate_models", "steady_state_beside"),
    "fit_bivalent_analyte": ("bivalent", "fit_bivalent_analyte"),
    "fit_single_cycle": ("single_cycle", "fit_single_cycle"),
    "fit_single_cycle_two_state": ("single_cycle", "fit_single_cycle_two_state"),
    "refit": ("refit", None),
    "simulate": ("simulate", None),
    "bootstrap_intervals": ("bootstrap", "bootstrap"),
    "Comparison": ("comparison", "Comparison"),
    "compare": ("comparison", "compare"),
    "diagnose": ("diagnostics", "diagnose"),
    "profile_intervals": ("profiles", "profiles"),
}


def __getattr__(name: str):
    try:
        module_name, attribute = _LAZY[name]
    except KeyError:
        raise AttributeError(f"module 'kinfit' has no attribute {name!r}") from None
    import importlib

    module = importlib.import_module(f".{module_name}", __name__)
    value = module if attribute is None else getattr(module, attribute)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))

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
    "fit_single_cycle_two_state",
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
