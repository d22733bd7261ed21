"""`kinfit compare`: the models named fitted to the same files, ranked, with
intervals and diagnostics of the model the data support.

    kinfit compare FILE... --models standard,masstransport --profile
        --bootstrap 200 --report compare.json --plot compare.png
        --profile-plot profiles.png --iso-plot iso.png
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import replace
from pathlib import Path


HELP = "fit several models to the same files and rank them"


def add_arguments(p: argparse.ArgumentParser) -> None:
    from .cli import _add_fit_options

    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--models", required=True, metavar="LIST",
                   help="models to compare, comma-separated, e.g. standard,masstransport")
    _add_fit_options(p, with_model=False)
    g = p.add_argument_group("intervals")
    g.add_argument("--profile", action="store_true",
                   help="profile-likelihood intervals of the chosen model's parameters")
    g.add_argument("--points", type=int, default=20, metavar="N",
                   help="refits per profile (default: 20)")
    g.add_argument("--bootstrap", type=int, nargs="?", const=200, default=0, metavar="N",
                   help="residual-bootstrap refits of the chosen model (N default 200)")
    g.add_argument("--seed", type=int, default=0, help="seed of the bootstrap (default: 0)")
    g.add_argument("--jobs", type=int, default=None,
                   help="bootstrap worker processes (default: one per processor this process may use)")
    g.add_argument("--scheduler", metavar="ADDRESS",
                   help="run the bootstrap on the Dask cluster at ADDRESS")
    g.add_argument("--connect-timeout", type=float, default=20.0, metavar="S")
    g = p.add_argument_group("output")
    g.add_argument("--report", metavar="OUT.json", help="write everything as JSON")
    g.add_argument("--plot", metavar="OUT", help="the two best models over the data")
    g.add_argument("--profile-plot", metavar="OUT", help="the profiles (needs --profile)")
    g.add_argument("--iso-plot", metavar="OUT", help="iso-affinity plot of the models' fits")
    g.add_argument("--html", metavar="OUT.html",
                   help="a self-contained HTML report: ranking, intervals, the best two fits")


def run(args: argparse.Namespace) -> int:
    import kinfit

    from . import cli
    from .readers import InputError

    for path, allowed, what in ((args.report, (".json",), "the report"),
                                (args.plot, (".png", ".svg", ".pdf"), "the plot"),
                                (args.profile_plot, (".png", ".svg", ".pdf"), "the profile plot"),
                                (args.iso_plot, (".png", ".svg", ".pdf"), "the iso-affinity plot")):
        cli._check_output_suffix(path, allowed, what)
    cli._check_html(args.html)
    from .outputs import check_outputs

    check_outputs([(args.report, "report"), (args.plot, "plot"),
                   (args.profile_plot, "profile plot"), (args.iso_plot, "iso-affinity plot"),
                   (args.html, "HTML report")],
                  inputs=args.files)
    # The options fit and batch check, before any file is read; the start
    # values and the models' own inputs are checked below, per model.
    from .option_checks import check_options

    check_options(args, model_inputs=lambda model: set(), start_names=lambda model: (),
                  files=[str(f) for f in args.files])
    # Options of other models that a comparison would otherwise ignore.
    models = [m.strip() for m in args.models.split(",") if m.strip()]
    if not models:
        raise InputError(f"--models names no model ({args.models!r}): give at least two, "
                         "comma-separated")
    for option, given in (("--injections", getattr(args, "injections", None)),
                          ("--schedule", getattr(args, "schedule", None))):
        if given is not None:
            raise InputError(f"compare does not take {option}: it compares models of "
                             f"separate cycles")
    plateau_window = getattr(args, "plateau_window", None)
    if plateau_window is not None and "steady-state" not in models:
        raise InputError("--plateau-window is an option of the steady-state model, which is "
                         "not among the models compared")
    if args.profile_plot and not args.profile:
        raise InputError("--profile-plot needs --profile")
    if args.points < 4:
        raise InputError(f"--points must be at least 4, not {args.points}")
    if args.jobs is not None and args.jobs < 1:
        raise InputError(f"--jobs must be at least 1, not {args.jobs}")
    if args.bootstrap and args.bootstrap < 2:
        raise InputError(f"--bootstrap needs at least 2 refits, not {args.bootstrap}")
    try:
        import scipy.stats  # noqa: F401  (the F and t quantiles, the bounded search)
    except ImportError:
        raise cli.FitFailure("kinfit compare needs SciPy (Debian: python3-scipy)") from None
    from . import _registry

    comparable = kinfit.refit.models()
    for name in models:
        if name not in comparable:
            why = ("compare does not fit this model; it fits" if name in _registry.models()
                   else "unknown model; compare fits")
            raise InputError(f"--models {name}: {why} {', '.join(comparable)}")
    opts = cli.options_from(args)
    files = [str(f) for f in args.files]
    where = files[0] if len(files) == 1 else ", ".join(files)
    try:
        both = any(kinfit.refit.models()[m].window == "both phases"
                   for m in models if m in kinfit.refit.models())
        # Read as `fit` reads: instrument files through their own steps.
        prep, _ = cli.read_and_prepare(
            files, replace(opts, model="standard" if both else models[0]))
        # The one-site fit starts from the user's Ka and Kd, else from the
        # data's estimate and a few more; the other models from its result.
        starts = {name.lower(): value for name, value in opts.start.items()}
        if set(starts) - {"ka", "kd"}:
            raise InputError("compare takes start values of ka and kd (of the one-site fit), "
                             f"not {', '.join(sorted(set(starts) - {'ka', 'kd'}))}")
        for name, value in starts.items():
            if not value > 0:
                raise InputError(f"--start {name}={value:g}: rate constants start above 0")
        options = {}
        if "heterogeneous" in models:
            if opts.fraction is None:
                raise InputError("the heterogeneous model needs --fraction: the share of the "
                                 "first component (0 to 1), which is not fitted")
            options["heterogeneous"] = {"fraction": opts.fraction}
        if plateau_window is not None:
            options["steady-state"] = {"plateau_window": plateau_window}
        comparison = kinfit.compare(
            prep.curves, models, association_start=prep.association_start,
            dissociation_start=prep.dissociation_start, rmax=opts.rmax, fix=opts.fix,
            starts=starts, options=options, tolerance=opts.tolerance,
            max_iterations=opts.max_iterations)
    except InputError as e:
        raise e.located(where) from None
    except (kinfit.LibraryNotFound, kinfit.ModelNotAvailable) as e:
        raise cli.FitFailure(str(e)) from None
    except ValueError as e:
        raise InputError(str(e), file=where) from None
    for note in prep.notes:
        comparison.notes.append(note)
    # Detected marks the data do not bear out leave no fit of them usable.
    from . import assessment

    for score in comparison.scores:
        if score.result is not None and score.result.verdict() is not None:
            assessment.add_findings(score.result.verdict(),
                                    assessment.mark_findings(score.result, prep.settings))
    print(f"kinfit compare: {', '.join(models)} on {len(prep.curves)} curves of {where}\n")
    print(comparison.table())

    # Without a choice (the data cannot tell the best apart), the intervals
    # are those of the best-ranked model that was fitted.
    fitted = [s.model for s in comparison.scores if s.result is not None]
    chosen = comparison.choice or (fitted[0] if fitted else None)
    result = comparison.result(chosen) if chosen else None
    found_profiles, found_bootstrap, found_diagnostics = None, None, None
    if result is not None and (args.profile or args.bootstrap):
        print(f"\nintervals of {chosen}:")
    if result is not None and args.profile:
        try:
            found_profiles = kinfit.profile_intervals(result, points=args.points)
        except ValueError as e:  # refits from a fit whose values are out of range
            print(f"note: no profile intervals: {e}")
        if found_profiles:
            first = next(iter(found_profiles.values()))
            if first.fit is not None and first.fit is not result:
                print(f"note: {first.notes[0]}")
                result = first.fit
    if result is not None and args.bootstrap:
        try:
            found_bootstrap = kinfit.bootstrap_intervals(
                result, args.bootstrap, seed=args.seed, workers=args.jobs,
                scheduler=args.scheduler, connect_timeout=args.connect_timeout)
        except RuntimeError as e:
            raise cli.FitFailure(str(e)) from None
        except ValueError as e:
            print(f"note: no bootstrap intervals: {e}")
    if found_profiles:
        from .compare_report import interval_table

        print(interval_table(found_profiles, found_bootstrap))
    elif found_bootstrap is not None:
        for name, (lo, hi) in found_bootstrap.intervals.items():
            print(f"{name}: bootstrap 95% {lo:.5g} … {hi:.5g}")
    if found_bootstrap is not None:
        print(f"bootstrap: {found_bootstrap.replicates} refits in "
              f"{found_bootstrap.seconds:.2f} s on {found_bootstrap.where}, "
              f"{found_bootstrap.failed} failed")
    if result is not None:
        base = comparison.diagnostics.get(chosen)
        found_diagnostics = kinfit.diagnose(result, found_profiles,
                                            better=base.better if base else ())
        from .compare_report import diagnostics_table

        print(f"\nresiduals and correlations of {chosen}:")
        print(diagnostics_table(found_diagnostics))
        for w in found_diagnostics.warnings:
            if base is None or w not in base.warnings:
                print(f"{chosen}: {w}")
    _write_outputs(args, comparison, found_profiles, found_bootstrap, found_diagnostics,
                   chosen, result, files)
    # The exit status follows the fit of the model the data support.
    if result is None:
        print("kinfit: no model could be fitted to these data", file=sys.stderr)
        return cli.EXIT_UNUSABLE
    return cli.fit_exit(result, f"{where} ({chosen})")


def _write_outputs(args, comparison, profiles, bootstrap, diagnostics, chosen, result,
                   files) -> None:
    from . import compare_plots
    from .compare_report import comparison_document, write_document

    if args.report:
        write_document(comparison_document(
            comparison, profiles=profiles, bootstrap=bootstrap, diagnostics=diagnostics,
            model=chosen, fit=result, command={"argv": ["compare"] + sys.argv[2:]}, files=files),
            args.report)
        print(f"\nreport: {args.report}")
    if args.plot:
        _write_figure(compare_plots.plot_comparison(comparison), args.plot)
        print(f"plot: {args.plot}")
    if args.profile_plot and profiles:
        _write_figure(compare_plots.plot_profiles(profiles), args.profile_plot)
        print(f"profile plot: {args.profile_plot}")
    if args.iso_plot:
        results = [s.result for s in comparison.scores if s.result is not None]
        intervals = [profiles if (profiles and r.model == chosen) else {} for r in results]
        _write_figure(compare_plots.plot_iso_affinity(
            results, labels=[r.model for r in results], intervals=intervals), args.iso_plot)
        print(f"iso-affinity plot: {args.iso_plot}")
    if args.html:
        from .html_compare import write_compare_page

        write_compare_page(comparison, args.html, profiles=profiles, bootstrap=bootstrap,
                           chosen=chosen, command=["kinfit", "compare"] + sys.argv[2:],
                           files=files)
        print(f"html: {args.html}")


def write_iso_plot(records, path: str) -> None:
    """The iso-affinity plot of fit records (a batch's)."""
    from . import compare_plots

    labels = [str(r.get("file", i)) for i, r in enumerate(records)]
    _write_figure(compare_plots.plot_iso_affinity(records, labels=labels), path)


def _write_figure(figure, path: str) -> None:
    import io

    from .outputs import write_bytes

    buffer = io.BytesIO()
    figure.savefig(buffer, format=Path(path).suffix.lower().lstrip("."), dpi=110)
    write_bytes(path, buffer.getvalue())
