"""The registry the model-curve library publishes, as the package uses it:
every model has a fitting function and a command-line name, and its
description agrees with what a fit reports."""

import numpy as np
import pytest

import kinfit
from kinfit import _registry, cli


def test_every_model_has_a_fitting_function_and_a_command_line_name():
    names = _registry.names()
    assert names[:5] == ("standard", "masstransport", "dissociation", "biexponential",
                         "heterogeneous")
    parser = cli.build_parser()
    fit = next(a for a in parser._subparsers._group_actions[0].choices["fit"]._actions
               if a.dest == "model")
    assert tuple(fit.choices)[:len(names)] == names
    for name in names:
        assert callable(getattr(kinfit, "fit_" + name.replace("-", "_")))


def test_positions_of_a_fit_are_the_registry_order():
    curves = kinfit.datasets.load("onesite")
    result = kinfit.fit_standard(curves, association_start=60, dissociation_start=360,
                                 rmax="local")
    facts = _registry.model("standard")
    # The covariance lists the free parameters in full-vector order.
    indices = [facts.index(name, curve) for name, curve in result.covariance_parameters]
    assert indices == sorted(indices)
    assert [p.name for p in facts.globals] == ["Ka", "Kd", "Rmax"]
    assert [p.name for p in facts.locals] == ["Shift", "Bulk", "Rmax"]
    assert facts.index("Rmax", 1) == 3 + 3 * 1 + 2


def test_unknown_model_is_refused_with_the_list():
    with pytest.raises(ValueError, match="unknown model 'nope'; the models are standard"):
        kinfit.fit_model([], "nope")


def test_limits_and_units_come_from_the_registry():
    described = {(l.model, l.parameter, l.per_curve, l.value): l.description
                 for l in _registry.limits()}
    assert described[("standard", "Kd", False, "KdMin")] == "the lower limit kd_min of Kd"
    assert described[("standard", "Shift", True, 0.0)] == "the upper limit 0 of a curve's Shift"
    assert ("standard", "Ka", False, 0.0) not in described
    assert kinfit.units_display.unit_of("Kt") == "RU/(M·s)"
    # A name keeps the unit of the model it belongs to.
    assert kinfit.units_display.unit_of("Ka2", "two-state") == "1/s"
    assert kinfit.units_display.unit_of("Ka2", "heterogeneous") == "1/(M·s)"
    assert np.isinf(_registry.model("biexponential").parameter("K1").upper)


def test_single_cycle_models_are_described_as_scheduled_curves():
    one, two = _registry.model("single-cycle"), _registry.model("single-cycle-two-state")
    assert one.scheduled and two.scheduled and not _registry.model("one-to-one").scheduled
    assert [p.name for p in two.globals] == ["Ka1", "Kd1", "Ka2", "Kd2", "Rmax"]
    # The bulk repeats per injection; L counts it once.
    assert [name for name, _ in one.curve_positions(3)] == ["Rmax", "Bulk1", "Bulk2", "Bulk3"]
    assert [name for name, _ in one.curve_positions()] == ["Rmax", "Bulk"]
    assert one.local_count == 2
    assert one.fixable_names() == ("Ka", "Kd", "Bulk")
    assert (one.parameter("Ka").lower, two.parameter("Ka2").upper) == (1e-3, 1e6)
    assert kinfit.units_display.unit_of("Ka2", "single-cycle-two-state") == "1/s"
    # Refitting compares models on the same curves without schedules.
    assert "single-cycle" not in kinfit.refit.models()
