"""The models this build contains, as the model-curve library describes
them: names, titles, parameters in full-vector order with their units,
flags and range rules, derived constants. Everything in the package that
lists models or parameters (slots, titles, units, report columns, the
command line's choices, limit warnings) asks this module, which holds no
model fact of its own."""

from __future__ import annotations

import math
import re
import threading
from dataclasses import dataclass
from functools import cached_property
from typing import Optional

from . import _library

# Flags of kinfit_eval.h.
PER_CURVE, FIXABLE, RESPONSE, CAPACITY, POSITION, PER_INJECTION = 1, 2, 4, 8, 16, 32
CONCENTRATION, ASSOCIATION, DISSOCIATION, KINETIC, PLATEAUS = 1, 2, 4, 8, 16
EXCHANGEABLE_SITES = 32
RECORD_ONESITE, RECORD_BIEXPONENTIAL, RECORD_HETEROGENEOUS, RECORD_VECTOR = 0, 1, 2, 3
RECORD_SINGLE_CYCLE = 4


@dataclass(frozen=True)
class Parameter:
    name: str
    unit: str
    field: str
    flags: int
    lower: float
    upper: float
    lower_field: str
    upper_field: str

    @property
    def per_curve(self) -> bool:
        return bool(self.flags & PER_CURVE)

    @property
    def position(self) -> bool:
        return bool(self.flags & POSITION)

    @property
    def fixable(self) -> bool:
        return bool(self.flags & FIXABLE)

    @property
    def response_valued(self) -> bool:
        return bool(self.flags & RESPONSE)

    @property
    def capacity(self) -> bool:
        return bool(self.flags & CAPACITY)

    @property
    def per_injection(self) -> bool:
        """A local repeated for each injection of a curve's schedule when
        the fit asks for one per injection (named Bulk1, Bulk2, …)."""
        return bool(self.flags & PER_INJECTION)


@dataclass(frozen=True)
class Derived:
    name: str
    numerator: str
    denominator: str
    unit: str


@dataclass(frozen=True)
class Model:
    id: int
    name: str
    title: str
    record_kind: int
    fitting_function: str
    curve_function: str
    flags: int
    global_count: int
    local_count: int
    parameters: tuple[Parameter, ...]
    derived: tuple[Derived, ...]

    # Worked out once per model: every fit asks for them several times.
    @cached_property
    def globals(self) -> tuple[Parameter, ...]:
        return tuple(p for p in self.parameters if p.position and not p.per_curve)

    @cached_property
    def locals(self) -> tuple[Parameter, ...]:
        return tuple(p for p in self.parameters if p.position and p.per_curve)

    @cached_property
    def inputs(self) -> tuple[Parameter, ...]:
        return tuple(p for p in self.parameters if not p.position)

    @cached_property
    def _positions(self) -> tuple[dict[str, int], dict[str, int]]:
        """(global name -> position, local name -> place among a curve's
        locals), the first of each name."""
        globals_: dict[str, int] = {}
        for i, p in enumerate(self.globals):
            globals_.setdefault(p.name, i)
        locals_: dict[str, int] = {}
        for k, p in enumerate(self.locals):
            locals_.setdefault(p.name, k)
        return globals_, locals_

    def vector_size(self, curve_count: int) -> int:
        return self.global_count + self.local_count * curve_count

    @property
    def scheduled(self) -> bool:
        """Curves with a schedule of injections (single-cycle): fitted by
        their own function, with one record of schedules."""
        return self.record_kind == RECORD_SINGLE_CYCLE

    def curve_positions(self, repeats: Optional[int] = None) -> list[tuple[str, Parameter]]:
        """(name, parameter) of one curve's positions in vector order: a
        per-injection local `repeats` times as name1, name2, … (once under
        its own name when `repeats` is None)."""
        out = []
        for p in self.locals:
            if p.per_injection and repeats is not None:
                out += [(f"{p.name}{k + 1}", p) for k in range(repeats)]
            else:
                out.append((p.name, p))
        return out

    def index(self, name: str, curve: Optional[int] = None) -> int:
        """Position of a parameter in the full vector: a global by name
        (curve None), or a curve's local (of a fixed L: for a scheduled
        model a record's locals are curve_positions)."""
        globals_, locals_ = self._positions
        if curve is None:
            if name in globals_:
                return globals_[name]
        elif name in locals_:
            return self.global_count + self.local_count * curve + locals_[name]
        where = "global" if curve is None else "per-curve"
        raise KeyError(f"the {self.title} model has no {where} parameter {name}")

    def parameter(self, name: str, per_curve: bool = False) -> Parameter:
        for p in self.parameters:
            if p.name == name and p.per_curve == per_curve:
                return p
        raise KeyError(name)

    def fixable_names(self) -> tuple[str, ...]:
        """Names `fix` accepts, in vector order, each once."""
        return tuple(dict.fromkeys(p.name for p in self.parameters if p.fixable))

    @property
    def uses_concentration(self) -> bool:
        return bool(self.flags & CONCENTRATION)

    @property
    def needs_association(self) -> bool:
        return bool(self.flags & ASSOCIATION)

    @property
    def needs_dissociation(self) -> bool:
        return bool(self.flags & DISSOCIATION)

    @property
    def kinetic(self) -> bool:
        return bool(self.flags & KINETIC)

    @property
    def plateaus(self) -> bool:
        return bool(self.flags & PLATEAUS)

    @property
    def exchangeable_sites(self) -> bool:
        """Two sites of the same form: the model is the same with every
        position named X1 exchanged for its twin X2."""
        return bool(self.flags & EXCHANGEABLE_SITES)

    def site_exchange(self, curve_count: int) -> list[int]:
        """The permutation of the full vector (of `curve_count` curves) that
        exchanges the sites: position i takes position out[i]. The identity
        for a model without exchangeable sites."""
        size = self.vector_size(curve_count)
        if not self.exchangeable_sites:
            return list(range(size))
        out = [self.index(_twin(p.name) or p.name) for p in self.globals]
        for c in range(curve_count):
            out += [self.index(_twin(p.name) or p.name, c) for p in self.locals]
        return out

    def site_constants(self) -> tuple[Derived, ...]:
        """The derived constants of site 1 and site 2 (KD1, KD2) of a model
        with exchangeable sites, else ()."""
        if not self.exchangeable_sites:
            return ()
        for d in self.derived:
            other = [e for e in self.derived if e.name == _twin(d.name)]
            if d.name.endswith("1") and other:
                return d, other[0]
        return ()


def _twin(name: str) -> str:
    """The other site's name of a parameter named for site 1 or 2 (Ka1 ->
    Ka2), or "" for a name of neither."""
    if name[-1:] == "1":
        return name[:-1] + "2"
    if name[-1:] == "2":
        return name[:-1] + "1"
    return ""


_lock = threading.Lock()
_cache: dict[int, dict[str, Model]] = {}


def models() -> dict[str, Model]:
    """Every model of the loaded libraries by name, in registry order."""
    libraries = _library.load()
    key = id(libraries)
    table = _cache.get(key)
    if table is not None:
        return table
    with _lock:
        if key not in _cache:
            table = {}
            for d in _library.model_descriptions(libraries):
                table[d["name"]] = Model(
                    id=d["id"], name=d["name"], title=d["title"], record_kind=d["record_kind"],
                    fitting_function=d["fitting_function"], curve_function=d["curve_function"],
                    flags=d["flags"], global_count=d["global_count"],
                    local_count=d["local_count"],
                    parameters=tuple(Parameter(**p) for p in d["parameters"]),
                    derived=tuple(Derived(**x) for x in d["derived"]))
            _cache[key] = table
        return _cache[key]


def model(name: str) -> Model:
    table = models()
    if name not in table:
        raise ValueError(f"unknown model {name!r}; the models are {', '.join(table)}")
    return table[name]


def names() -> tuple[str, ...]:
    return tuple(models())


def title(name: str) -> str:
    table = models()
    return table[name].title if name in table else name


def units() -> dict[str, str]:
    """Unit of every parameter and derived constant name of every model
    (the first model that names it decides)."""
    out: dict[str, str] = {}
    for m in models().values():
        for p in m.parameters:
            out.setdefault(p.name, p.unit)
        for d in m.derived:
            out.setdefault(d.name, d.unit)
    return out


def report_parameters() -> tuple[str, ...]:
    """The global parameters and inputs of all models, each once, in
    registry order: the CSV's parameter columns."""
    seen: dict[str, None] = {}
    for m in models().values():
        for p in m.parameters:
            if not p.per_curve:
                seen.setdefault(p.name)
    return tuple(seen)


def report_derived() -> tuple[str, ...]:
    seen: dict[str, None] = {}
    for m in models().values():
        for d in m.derived:
            seen.setdefault(d.name)
    return tuple(seen)


def argument_name(field: str) -> str:
    """The keyword of the fitting functions that sets a bound held in a
    record field: KdMin -> kd_min, StartResponseLimit -> start_response_limit."""
    return re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", field).lower()


@dataclass(frozen=True)
class Limit:
    """A range rule of one parameter: `value` a constant or the record field
    that holds the bound."""

    model: str
    parameter: str
    per_curve: bool
    value: float | str
    description: str


def _bound_text(value: float) -> str:
    return f"{value:g}".replace("e+0", "e").replace("e+", "e")


def limits() -> tuple[Limit, ...]:
    out = []
    for m in models().values():
        for p in m.parameters:
            if not p.position:
                continue
            whose = f"a curve's {p.name}" if p.per_curve else p.name
            for side, number, field in (("lower", p.lower, p.lower_field),
                                        ("upper", p.upper, p.upper_field)):
                if field:
                    out.append(Limit(m.name, p.name, p.per_curve, field,
                                     f"the {side} limit {argument_name(field)} of {whose}"))
                elif math.isfinite(number):
                    out.append(Limit(m.name, p.name, p.per_curve, number,
                                     f"the {side} limit {_bound_text(number)} of {whose}"))
    return tuple(out)
