"""The model curves at the fitted values and the normal matrix JᵀJ of the
free parameters, built block by block.

A curve's response depends on the global parameters and on that curve's own
locals only, so JᵀJ has the block-arrowhead form

    [ G    B₀ᵀ  B₁ᵀ  … ]      G  (g×g)   globals with globals, summed over curves
    [ B₀   L₀   0    … ]      Bc (lc×g)  curve c's locals with the globals
    [ B₁   0    L₁   … ]      Lc (lc×lc) curve c's locals with themselves
    [ …              ⋱ ]

Each curve is evaluated on its own (a one-curve view of the record, so the
model-curve library writes derivative rows of G + L entries rather than of
the full G + L·N), and only these blocks are formed: by the library's
KinfitEvalNormalTerms from the rows it wrote, each sum in point order as a
dot product of the columns takes it. KinfitEvalFittedTerms does all of it,
curve after curve, in one call; the loop over the curves here stays for a
library without it, with the same results. The covariance is then taken
densely for small systems, and through the Schur complement of the globals
for large ones, in O(N) instead of O(N³).
"""

from __future__ import annotations

import ctypes
import itertools
import math
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

from . import _records as rec
from . import _statistics as stats

# Above this many free parameters the covariance comes from the blocks; at
# or below it from the dense matrix, whose eigenvalues also give the exact
# condition number.
DENSE_LIMIT = 200

EPS = float(np.finfo(float).eps)

# With more curves than this, "auto" fits solve the normal equations by
# blocks (the library's arrowhead solve): the dense solve grows with the
# cube of the curve count and overtakes the rest of an iteration at about
# this size.
ARROWHEAD_CURVES = 32
SOLVERS = ("auto", "dense", "blocks")


def check_solver(solver) -> str:
    if solver not in SOLVERS:
        raise ValueError(f"solver must be one of {', '.join(map(repr, SOLVERS))}, not "
                         f"{solver!r}")
    return solver


def use_arrowhead(solver: str, curve_count: int) -> bool:
    """Whether a fit of `curve_count` curves solves by blocks."""
    return solver == "blocks" or (solver == "auto" and curve_count > ARROWHEAD_CURVES)


def _double_pointer(array: np.ndarray):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


# Model-curve functions with untyped pointer arguments: the loop below
# passes buffer addresses as plain integers, without a ctypes pointer
# object per argument and call.
_UNTYPED = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p,
                            ctypes.c_void_p, ctypes.c_void_p)
_untyped: dict[int, object] = {}


def _by_address(function):
    """`function` callable with addresses (record, 0, response, residual,
    derivatives); None for a callable that is no function of a library."""
    if not isinstance(function, ctypes._CFuncPtr):
        return None
    address = ctypes.cast(function, ctypes.c_void_p).value
    if address not in _untyped:
        _untyped[address] = _UNTYPED(address)
    return _untyped[address]


# Entries of the model-curve library called with plain integers for their
# pointers, by address; None for a library without the entry.
_TERMS = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                          ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32,
                          ctypes.c_void_p, ctypes.c_void_p)
_FITTED = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int32, *([ctypes.c_void_p] * 2),
                           ctypes.c_int32, *([ctypes.c_void_p] * 8))
_UNIT = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p,
                         ctypes.c_void_p)
_entries: dict[tuple[str, ctypes.CDLL], object] = {}


def _entry(name: str, prototype):
    from . import _library

    library = _library.load().evaluation
    key = (name, library)
    entry = _entries.get(key)
    if entry is None:
        function = getattr(library, name, None)
        if function is None:
            return None
        entry = _entries[key] = prototype(ctypes.cast(function, ctypes.c_void_p).value)
    return entry


def _normal_terms():
    return _entry("KinfitEvalNormalTerms", _TERMS)


def _fitted_terms():
    return _entry("KinfitEvalFittedTerms", _FITTED)


def _unit_diagonal():
    return _entry("KinfitEvalUnitDiagonal", _UNIT)


@dataclass
class Curves:
    """What the model-curve library gives at the fitted values, in the
    library's units. `fitted` and `residuals` are views of `response` and
    `residual`, all curves one after the other from `offsets[c]`."""

    fitted: list[np.ndarray] = field(default_factory=list)
    residuals: list[np.ndarray] = field(default_factory=list)  # NaN outside the window
    chi2: float = 0.0            # over the window
    sum_of_squares: float = 0.0  # the model's own sum, bit for bit
    n_points: int = 0
    # Jᵀr over the window, in the order of the free parameters.
    gradient: np.ndarray = field(default_factory=lambda: np.zeros(0))
    response: np.ndarray = field(default_factory=lambda: np.zeros(0))
    residual: np.ndarray = field(default_factory=lambda: np.zeros(0))
    offsets: np.ndarray = field(default_factory=lambda: np.zeros(1, dtype=np.intp))


@dataclass
class NormalBlocks:
    """JᵀJ of the free parameters in block-arrowhead form. `global_rows`
    and `local_rows[c]` are the positions of the blocks' parameters in the
    order of the free parameters."""

    size: int
    global_rows: np.ndarray
    local_rows: list[np.ndarray]
    gg: np.ndarray
    gl: list[np.ndarray]   # Bc, lc×g
    ll: list[np.ndarray]   # Lc, lc×lc
    # The dense matrix of these blocks, when the library assembled it (what
    # dense() gives then: not to be written to).
    matrix: Optional[np.ndarray] = None

    def dense(self) -> np.ndarray:
        if self.matrix is not None:
            return self.matrix
        a = np.zeros((self.size, self.size))
        g = self.global_rows
        a[np.ix_(g, g)] = self.gg
        for rows, b, l in zip(self.local_rows, self.gl, self.ll):
            if not rows.size:
                continue
            first = rows[0]
            if rows[-1] - first + 1 == rows.size:  # consecutive, as the slots order them
                last = first + rows.size
                a[first:last, g] = b
                a[g, first:last] = b.T
                a[first:last, first:last] = l
            else:
                a[np.ix_(rows, g)] = b
                a[np.ix_(g, rows)] = b.T
                a[np.ix_(rows, rows)] = l
        return a

    def diagonal(self) -> np.ndarray:
        d = np.empty(self.size)
        d[self.global_rows] = np.diag(self.gg)
        for rows, l in zip(self.local_rows, self.ll):
            d[rows] = np.diag(l)
        return d


def evaluate(evaluate_function, record, curve_array, curve_element, globals_: int,
             locals_: int, free_indices: list[int], curve_view=None,
             model_id: Optional[int] = None) -> tuple[Curves, NormalBlocks]:
    """Calls the model-curve function once per curve on a one-curve view of
    `record` and forms the curves and the blocks of JᵀJ. `free_indices` are
    the full-vector positions of the free parameters, in their order.
    `curve_view(c)`, when given, makes the view of curve c and says how many
    observations it has (for records that are not a byte copy away from
    one). With the model's `model_id`, the library does all of it in one
    call (KinfitEvalFittedTerms) where it can, with the same results."""
    if model_id is not None:
        entry = _fitted_terms()
        if entry is not None:
            done = _evaluate_in_library(entry, model_id, record, curve_array, globals_,
                                        locals_, free_indices)
            if done is not None:
                return done
    count = len(curve_array)
    width = globals_ + locals_
    free = np.asarray(free_indices, dtype=np.int64)
    global_rows, local_rows = _free_layout(free_indices, globals_, locals_, count)
    global_columns = free[global_rows]

    if curve_view is None:
        view = type(record).from_buffer_copy(record)
        view.CurveCount = 1
        base = ctypes.addressof(curve_array)
        step = ctypes.sizeof(curve_element)
        # The view's curve pointer, written in place for each curve.
        curve_slot = ctypes.c_void_p.from_address(ctypes.addressof(view)
                                                  + type(record).Curves.offset)
        views = None
        points = [element.PointCount for element in curve_array]
    else:
        views, points = [], []
        for c in range(count):
            v, n = curve_view(c)
            views.append(v)
            points.append(n)
    offsets = np.zeros(count + 1, dtype=np.intp)
    np.cumsum(points, out=offsets[1:])
    total = int(offsets[-1])
    response = np.empty(total)
    residual = np.empty(total)
    # One curve's derivative rows at a time, in a buffer that stays in the
    # cache. Rows of points outside the window are 0, so the products over
    # the rows from the window's first point to its last are those over the
    # window.
    scratch = np.empty((max(points, default=0), width))

    out = Curves(gradient=np.zeros(free.size), response=response, residual=residual,
                 offsets=offsets)
    by_address = _by_address(evaluate_function)
    addresses = (response.ctypes.data, residual.ctypes.data, scratch.ctypes.data)
    g = global_rows.size
    # Each curve's free columns among its derivative rows (the globals', then
    # its own locals'), and the entries of their products. Mostly every curve
    # has the same: the globals first, then m locals per curve.
    shared = False
    if count and (free.size - g) % count == 0 and np.array_equal(global_rows, np.arange(g)):
        own = free[g:].reshape(count, -1) - locals_ * np.arange(count)[:, None]
        shared = bool(np.all(own == own[0])) and bool(
            np.all((own[0] >= globals_) & (own[0] < width)))
    if shared:
        columns = [np.concatenate([global_columns, own[0]]).astype(np.intp)] * count
        k = columns[0].size
        every = np.empty((count, k, k))
        steps = np.empty((count, k))
        products, directions = list(every), list(steps)
        product_at = [every.ctypes.data + 8 * k * k * c for c in range(count)]
        direction_at = [steps.ctypes.data + 8 * k * c for c in range(count)]
    else:
        columns = [np.concatenate([global_columns, free[rows] - locals_ * c]).astype(np.intp)
                   for c, rows in enumerate(local_rows)]
        products = [np.empty((own.size, own.size)) for own in columns]
        directions = [np.empty(own.size) for own in columns]
        product_at = [a.ctypes.data for a in products]
        direction_at = [a.ctypes.data for a in directions]
    terms = _normal_terms()
    if terms is not None:
        columns32 = {id(own): np.ascontiguousarray(own, dtype=np.int32) for own in columns}
        column_at = [columns32[id(own)].ctypes.data for own in columns]
    pairs = {}
    sum_of_squares = 0.0
    bounds = offsets.tolist()
    for c in range(count):
        first, last = bounds[c], bounds[c + 1]
        derivatives = scratch[:last - first]
        # Adding the curve terms in curve order to 0.0 gives the model's own
        # sum of squares bit for bit.
        if views is None:
            curve_slot.value = base + c * step
            current = view
        else:
            current = views[c]
        if by_address is not None:
            sum_of_squares += by_address(ctypes.addressof(current), 0, addresses[0] + 8 * first,
                                         addresses[1] + 8 * first, addresses[2])
        else:
            sum_of_squares += evaluate_function(
                ctypes.byref(current), 0, _double_pointer(response[first:last]),
                _double_pointer(residual[first:last]), _double_pointer(derivatives))
        own = columns[c]
        k = own.size
        if terms is not None:
            terms(addresses[2], addresses[0] + 8 * first, addresses[1] + 8 * first, last - first,
                  width, column_at[c], k, product_at[c], direction_at[c])
            continue
        key = id(own)
        if key not in pairs:
            pairs[key] = (own[:, None] * width + own[None, :]).ravel()
        outside = np.isnan(response[first:last])
        low = int(np.argmin(outside))
        if outside[low]:  # no point in the window
            products[c][...] = 0.0
            directions[c][...] = 0.0
            continue
        high = last - first - int(np.argmin(outside[::-1]))
        rows = derivatives[low:high]
        products[c][...] = (rows.T @ rows).take(pairs[key]).reshape(k, k)
        counted = np.where(outside[low:high], 0.0, residual[first + low:first + high])
        directions[c][...] = (rows.T @ counted).take(own)
    # Sums over the curves in curve order, as adding curve by curve to 0 does.
    gradient = out.gradient
    if shared:
        gg = np.add.reduce(every[:, :g, :g], axis=0)
        gl = list(every[:, g:, :g])
        ll = list(every[:, g:, g:])
        gradient[global_rows] = np.add.reduce(steps[:, :g], axis=0)
        gradient[np.concatenate(local_rows)] = steps[:, g:].ravel()
    else:
        gg = np.zeros((g, g))
        gl, ll = [], []
        for c in range(count):
            product, direction = products[c], directions[c]
            gg += product[:g, :g]
            gl.append(product[g:, :g])
            ll.append(product[g:, g:])
            gradient[global_rows] += direction[:g]
            gradient[local_rows[c]] += direction[g:]
    out.sum_of_squares = sum_of_squares

    window = ~np.isnan(response)
    # The window's points of all curves, one after the other: curve c's
    # from inside[c] on.
    running = np.zeros(total + 1, dtype=np.intp)
    np.cumsum(window, out=running[1:])
    inside = running[offsets]
    squares = residual[window] ** 2
    # Each curve's squares summed in point order from 0 (a running sum: a
    # dot product's order depends on the BLAS), the curves' sums in curve
    # order, as KinfitEvalFittedTerms sums them.
    chi2 = 0.0
    for c in range(count):
        if inside[c + 1] > inside[c]:
            chi2 += float(np.add.accumulate(squares[inside[c]:inside[c + 1]])[-1])
    out.chi2 = chi2
    out.n_points = int(inside[-1])
    residual[~window] = math.nan
    out.fitted = [response[offsets[c]:offsets[c + 1]] for c in range(count)]
    out.residuals = [residual[offsets[c]:offsets[c + 1]] for c in range(count)]
    blocks = NormalBlocks(size=free.size, global_rows=global_rows, local_rows=local_rows,
                          gg=gg, gl=gl, ll=ll)
    return out, blocks


def _free_layout(free_indices: list[int], globals_: int, locals_: int,
                 count: int) -> tuple[np.ndarray, list[np.ndarray]]:
    """The positions among the free parameters of the globals, and per
    curve of its locals, from the list as it is (a few dozen entries:
    quicker than array operations)."""
    global_rows: list[int] = []
    owned: list[list[int]] = [[] for _ in range(count)]
    for i, f in enumerate(free_indices):
        if f < globals_:
            global_rows.append(i)
        elif locals_:
            c = (f - globals_) // locals_
            if c < count:
                owned[c].append(i)
    flat = np.array([i for rows in owned for i in rows], dtype=np.int64)
    local_rows, start = [], 0
    for rows in owned:
        local_rows.append(flat[start:start + len(rows)])
        start += len(rows)
    return np.array(global_rows, dtype=np.int64), local_rows


def _evaluate_in_library(entry, model_id: int, record, curve_array, globals_: int,
                         locals_: int, free_indices: list[int]):
    """evaluate's results from one call of KinfitEvalFittedTerms; None when
    the library does not take the record's kind."""
    count = len(curve_array)
    p = len(free_indices)
    global_rows, local_rows = _free_layout(free_indices, globals_, locals_, count)
    g = global_rows.size
    sizes = [g + rows.size for rows in local_rows]
    squares = [k * k for k in sizes]
    capacity = 0  # room for every point of every curve
    if count:
        capacity = int(np.frombuffer(curve_array, dtype=rec.CURVE_POINTS)["PointCount"].sum())
    with_dense = p <= DENSE_LIMIT
    # One buffer for every double the call writes: the responses, the
    # residuals, the curves' blocks, the globals' block, the gradient, the
    # dense matrix and the three figures.
    starts = list(itertools.accumulate(
        (capacity, capacity, sum(squares), g * g, p, p * p if with_dense else 0, 3), initial=0))
    buffer = np.empty(starts[-1])
    offsets = np.empty(count + 1, dtype=np.int64)
    free32 = np.array(free_indices, dtype=np.int32)
    base = buffer.ctypes.data
    at = [base + 8 * start for start in starts]
    status = entry(model_id, ctypes.addressof(record), free32.ctypes.data, p, at[0], at[1],
                   offsets.ctypes.data, at[2], at[3], at[4], at[5] if with_dense else None,
                   at[6])
    if status == rec.EVAL_UNKNOWN_MODEL:
        return None
    if status != rec.EVAL_OK:
        raise MemoryError("the kinfit library ran out of memory evaluating the model curves")
    bounds = offsets.tolist()
    total = bounds[-1]
    response = buffer[:total]
    residual = buffer[starts[1]:starts[1] + total]
    chi2, sum_of_squares, n_points = buffer[starts[6]:starts[6] + 3].tolist()
    out = Curves(
        fitted=[response[a:b] for a, b in zip(bounds, bounds[1:])],
        residuals=[residual[a:b] for a, b in zip(bounds, bounds[1:])],
        chi2=chi2, sum_of_squares=sum_of_squares, n_points=int(n_points),
        gradient=buffer[starts[4]:starts[5]], response=response, residual=residual,
        offsets=offsets.astype(np.intp, copy=False))
    if count and sizes.count(sizes[0]) == count:  # mostly: every curve the same columns
        k = sizes[0]
        every = buffer[starts[2]:starts[3]].reshape(count, k, k)
        gl, ll = list(every[:, g:, :g]), list(every[:, g:, g:])
    else:
        gl, ll = [], []
        start = starts[2]
        for k, square in zip(sizes, squares):
            product = buffer[start:start + square].reshape(k, k)
            gl.append(product[g:, :g])
            ll.append(product[g:, g:])
            start += square
    blocks = NormalBlocks(size=p, global_rows=global_rows, local_rows=local_rows,
                          gg=buffer[starts[3]:starts[4]].reshape(g, g), gl=gl, ll=ll,
                          matrix=buffer[starts[5]:starts[6]].reshape(p, p) if with_dense
                          else None)
    return out, blocks


def covariance(blocks: NormalBlocks, variance: float,
               names: list[str]) -> tuple[np.ndarray, list[str]]:
    """variance · (JᵀJ)⁻¹ and its warnings, as kinfit._statistics.covariance
    gives them: densely up to DENSE_LIMIT free parameters, from the blocks
    above."""
    p = blocks.size
    if p <= DENSE_LIMIT or not any(rows.size for rows in blocks.local_rows):
        return _dense_covariance(np.ascontiguousarray(blocks.dense()), variance, names)
    notes: list[str] = []
    nan = np.full((p, p), math.nan)
    diagonal = blocks.diagonal()
    flat = [names[i] for i in range(p) if not diagonal[i] > 0.0]
    if flat:
        notes.append("no point of the fitting window depends on " + ", ".join(flat)
                     + ": standard errors cannot be computed")
        return nan, notes
    if not (np.all(np.isfinite(blocks.gg))
            and all(np.all(np.isfinite(b)) and np.all(np.isfinite(l))
                    for b, l in zip(blocks.gl, blocks.ll))):
        notes.append("the derivatives at the fitted values are not finite: "
                     "standard errors cannot be computed")
        return nan, notes
    inverse = _scaled_inverse(blocks, np.sqrt(diagonal))
    if inverse is None:
        notes.append("the free parameters are not determined separately by the data (singular "
                     "normal matrix): standard errors cannot be computed")
        return nan, notes
    scaled_inverse, largest, smallest = inverse
    if not smallest > largest * p * EPS:
        notes.append("the free parameters are not determined separately by the data (singular "
                     "normal matrix): standard errors cannot be computed")
        return nan, notes
    condition = largest / smallest
    if condition > stats.ILL_CONDITIONED:
        notes.append(f"the normal matrix is ill-conditioned (condition number {condition:.2g}): "
                     "the standard errors are unreliable")
    d = np.sqrt(diagonal)
    return variance * scaled_inverse / np.outer(d, d), notes


def _dense_covariance(jtj: np.ndarray, variance: float,
                      names: list[str]) -> tuple[np.ndarray, list[str]]:
    """stats.covariance, with the checks and the scaling to a unit diagonal
    done by the library (KinfitEvalUnitDiagonal) where it can; a matrix that
    fails them goes to stats.covariance for its warning."""
    p = jtj.shape[0]
    unit = _unit_diagonal() if p else None
    if unit is not None:
        both = np.empty((2, p, p))
        base = both.ctypes.data
        if unit(jtj.ctypes.data, p, base, base + 8 * p * p) == rec.EVAL_OK:
            return stats.from_unit_diagonal(both[0], both[1], variance)
    return stats.covariance(jtj, variance, names)


def _scaled_inverse(blocks: NormalBlocks, d: np.ndarray):
    """The inverse of A = D⁻¹·JᵀJ·D⁻¹ (unit diagonal) through the Schur
    complement of the globals, and the largest and smallest eigenvalue of A;
    None when a block or the complement is not positive definite."""
    p = blocks.size
    g_rows = blocks.global_rows
    dg = d[g_rows]
    g = g_rows.size
    gg = blocks.gg / np.outer(dg, dg)
    complement = gg.copy()
    # Curves with the same number of free locals are handled as one stack.
    rows_of, lc_inverse_of, w_of = [], [], []
    entries = [(np.repeat(g_rows, g), np.tile(g_rows, g), gg.ravel())]
    inverse_entries = []
    sizes = np.array([rows.size for rows in blocks.local_rows])
    for k in np.unique(sizes[sizes > 0]):
        members = np.flatnonzero(sizes == k)
        rows = np.stack([blocks.local_rows[c] for c in members])          # m×k
        dl = d[rows]
        lc = np.stack([blocks.ll[c] for c in members]) / (dl[:, :, None] * dl[:, None, :])
        bc = np.stack([blocks.gl[c] for c in members]) / (dl[:, :, None] * dg[None, None, :])
        values = np.linalg.eigvalsh(lc)
        if not np.all(values[:, 0] > values[:, -1] * k * EPS):
            return None
        lc_inverse = np.linalg.inv(lc)
        w = lc_inverse @ bc                                               # m×k×g
        complement -= np.einsum("mki,mkj->ij", bc, w)
        rr = np.repeat(rows, k, axis=1).reshape(-1, k, k)
        inverse_entries.append((rr.ravel(), np.swapaxes(rr, 1, 2).ravel(), lc_inverse.ravel()))
        rows_of.append(rows)
        lc_inverse_of.append(lc_inverse)
        w_of.append(w)
        r = np.repeat(rows, k, axis=1).reshape(-1, k, k)
        entries.append((r.ravel(), np.swapaxes(r, 1, 2).ravel(), lc.ravel()))
        rg = np.broadcast_to(rows[:, :, None], bc.shape)
        cg = np.broadcast_to(g_rows[None, None, :], bc.shape)
        entries.append((rg.ravel(), cg.ravel(), bc.ravel()))
        entries.append((cg.ravel(), rg.ravel(), bc.ravel()))
    if g:
        values = np.linalg.eigvalsh(complement)
        if not values[0] > values[-1] * g * EPS:
            return None
        s_inverse = np.linalg.inv(complement)
    else:
        s_inverse = np.zeros((0, 0))
    all_rows = np.concatenate([rows.ravel() for rows in rows_of])
    w_all = np.concatenate([w.reshape(-1, g) for w in w_of])
    inverse = np.zeros((p, p))
    inverse[np.ix_(g_rows, g_rows)] = s_inverse
    # Locals with locals: the block diagonal of the Lc⁻¹ plus W·S⁻¹·Wᵀ, which
    # couples every pair of curves through the globals.
    local_local = w_all @ s_inverse @ w_all.T
    start = 0
    for rows, lc_inverse in zip(rows_of, lc_inverse_of):
        m, k = rows.shape
        for i in range(k):
            for j in range(k):
                local_local[start + i + k * np.arange(m), start + j + k * np.arange(m)] += \
                    lc_inverse[:, i, j]
        start += m * k
    inverse[np.ix_(all_rows, all_rows)] = local_local
    cross = -w_all @ s_inverse
    inverse[np.ix_(all_rows, g_rows)] = cross
    inverse[np.ix_(g_rows, all_rows)] = cross.T

    r = np.concatenate([e[0] for e in entries])
    c = np.concatenate([e[1] for e in entries])
    v = np.concatenate([e[2] for e in entries])

    def product(x: np.ndarray) -> np.ndarray:
        return np.bincount(r, weights=v * x[c], minlength=p)

    ri = np.concatenate([e[0] for e in inverse_entries])
    ci = np.concatenate([e[1] for e in inverse_entries])
    vi = np.concatenate([e[2] for e in inverse_entries])

    def inverse_product(x: np.ndarray) -> np.ndarray:
        # A⁻¹x from the blocks: x_g' = S⁻¹(x_g − Wᵀx_l), x_l' = L⁻¹x_l − W·x_g'.
        out = np.bincount(ri, weights=vi * x[ci], minlength=p)
        xg = s_inverse @ (x[g_rows] - w_all.T @ x[all_rows])
        out[all_rows] -= w_all @ xg
        out[g_rows] = xg
        return out

    largest = _largest_eigenvalue(product, p)
    largest_inverse = _largest_eigenvalue(inverse_product, p)
    smallest = 1.0 / largest_inverse if largest_inverse > 0.0 else 0.0
    return inverse, largest, smallest


def _largest_eigenvalue(product, size: int, iterations: int = 60) -> float:
    """The largest eigenvalue of a symmetric positive definite operator by
    power iteration: to a few digits, enough for the condition number's
    order of magnitude, which is all the warning uses."""
    # A fixed pseudo-random start: a start of equal entries would miss the
    # eigenvectors orthogonal to it, such as (1, −1) of two locals that move
    # together.
    v = np.random.default_rng(12345).uniform(0.5, 1.5, size)
    v /= np.linalg.norm(v)
    value = 0.0
    for _ in range(iterations):
        w = product(v)
        value = float(np.linalg.norm(w))
        if not value > 0.0:
            return 0.0
        v = w / value
    return value
