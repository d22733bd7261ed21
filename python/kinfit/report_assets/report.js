// Draws the plots of a kinfit report from the JSON block of the page and
// makes the tables of the batch index sortable and filterable. Everything
// the page shows without scripts (tables, settings) is already in the HTML;
// this only adds the interactive parts.
(function () {
  "use strict";

  // Curves differ by marker and line style as well as by colour, so a page
  // printed in grey or read by someone who does not tell the colours apart
  // still separates them. The colours are a palette for colour-blind readers.
  var COLOURS = ["#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9",
                 "#000000", "#999933"];
  var SYMBOLS = ["circle", "square", "diamond", "triangle-up", "x", "triangle-down",
                 "cross", "star", "pentagon", "hexagon"];
  var DASHES = ["solid", "dash", "dot", "dashdot", "longdash", "longdashdot"];
  var CONFIG = { responsive: true, displaylogo: false, showLink: false,
                 modeBarButtonsToRemove: ["sendDataToCloud"] };
  var FONT = { family: "system-ui, 'DejaVu Sans', sans-serif", size: 13, color: "#1a1a1a" };

  function style(i) {
    return { colour: COLOURS[i % COLOURS.length], symbol: SYMBOLS[i % SYMBOLS.length],
             dash: DASHES[i % DASHES.length] };
  }

  function layout(extra) {
    var base = { font: FONT, paper_bgcolor: "#fff", plot_bgcolor: "#fff",
                 margin: { l: 70, r: 20, t: 30, b: 55 }, hovermode: "closest",
                 legend: { title: { text: "" } } };
    for (var k in extra) base[k] = extra[k];
    return base;
  }

  function axis(title, extra) {
    var a = { title: { text: title }, showline: true, mirror: true, linecolor: "#444",
              ticks: "outside", zeroline: false, gridcolor: "#e6e6e6" };
    for (var k in extra) a[k] = extra[k];
    return a;
  }

  // ---- fit page ------------------------------------------------------

  function sensorgramPlot(el, s) {
    var traces = [];
    var u = s.units;
    s.curves.forEach(function (c, i) {
      var st = style(i);
      var group = "curve" + i;
      var custom = c.model.map(function (m, k) { return [m, c.residual[k]]; });
      traces.push({
        type: "scatter", mode: "markers", name: c.label, legendgroup: group,
        meta: "data:" + i, x: c.t, y: c.y, customdata: custom, xaxis: "x", yaxis: "y",
        marker: { symbol: st.symbol, size: 5, color: st.colour, opacity: 0.65,
                  line: { width: 0.5, color: st.colour } },
        hovertemplate: c.label + "<br>time %{x:.5g} " + u.time + "<br>response %{y:.5g} " +
          u.response + "<br>model %{customdata[0]:.5g} " + u.response +
          "<br>residual %{customdata[1]:.3g} " + u.response + "<extra></extra>"
      });
    });
    s.curves.forEach(function (c, i) {
      var st = style(i);
      traces.push({
        type: "scatter", mode: "lines", name: "fit " + c.label, legendgroup: "curve" + i,
        showlegend: false, meta: "fit:" + i, x: c.fit_t, y: c.fit_y, xaxis: "x", yaxis: "y",
        connectgaps: false, line: { color: st.colour, width: 2, dash: st.dash },
        hovertemplate: "fit " + c.label + "<br>time %{x:.5g} " + u.time +
          "<br>model %{y:.5g} " + u.response + "<extra></extra>"
      });
    });
    s.curves.forEach(function (c, i) {
      var st = style(i);
      traces.push({
        type: "scatter", mode: "markers", name: "residual " + c.label,
        legendgroup: "curve" + i, showlegend: false, meta: "residual:" + i,
        x: c.t, y: c.residual, xaxis: "x", yaxis: "y2",
        marker: { symbol: st.symbol, size: 4, color: st.colour, opacity: 0.7 },
        hovertemplate: c.label + "<br>time %{x:.5g} " + u.time + "<br>residual %{y:.3g} " +
          u.response + "<extra></extra>"
      });
    });
    var shapes = s.marks.map(function (t) {
      return { type: "line", xref: "x", yref: "paper", x0: t, x1: t, y0: 0, y1: 1,
               line: { color: "#888", width: 1, dash: "dot" } };
    });
    shapes.push({ type: "line", xref: "paper", yref: "y2", x0: 0, x1: 1, y0: 0, y1: 0,
                  line: { color: "#444", width: 1 } });
    // The injections of a single-cycle curve: shaded over the sensorgram and
    // labelled with their concentrations at its top.
    var annotations = [];
    (s.windows || []).forEach(function (w) {
      shapes.push({ type: "rect", xref: "x", yref: "paper", x0: w.start, x1: w.end,
                    y0: 0.34, y1: 1, layer: "below", line: { width: 0 },
                    fillcolor: "rgba(230, 159, 0, 0.14)" });
      annotations.push({ x: (w.start + w.end) / 2, y: 1, xref: "x", yref: "paper",
                         yanchor: "bottom", showarrow: false, text: w.label,
                         font: { size: 11, color: "#444" } });
    });
    // One figure with two rows on one time axis: zooming or panning the
    // sensorgram moves the residuals with it.
    return Plotly.newPlot(el, traces, layout({
      height: 640, shapes: shapes, annotations: annotations,
      legend: { title: { text: s.legend_title }, groupclick: "togglegroup" },
      xaxis: axis("Time (" + u.time + ")", { anchor: "y2" }),
      yaxis: axis("Response (" + u.response + ")", { domain: [0.34, 1] }),
      yaxis2: axis("Residual (" + u.response + ")", { domain: [0, 0.26] })
    }), CONFIG);
  }

  // Each rate constant relative to its final value, so constants decades
  // apart share one axis; the hover label gives the value itself.
  function historyPlot(el, h) {
    var traces = h.series.map(function (s, i) {
      var st = style(i);
      var last = s.values[s.values.length - 1];
      var relative = s.values.map(function (v) {
        return v === null || !last ? null : v / last;
      });
      return { type: "scatter", mode: "lines+markers", name: s.name + " (" + s.unit + ")",
               meta: "history:" + s.name, x: h.iterations, y: relative, customdata: s.values,
               marker: { symbol: st.symbol, size: 7, color: st.colour },
               line: { color: st.colour, dash: st.dash },
               hovertemplate: s.name + " %{customdata:.5g} " + s.unit +
                 "<br>iteration %{x}<extra></extra>" };
    });
    // Ratios over a decade or more read best on a log axis, a fit that
    // started close on a linear one.
    var ratios = [];
    traces.forEach(function (t) {
      t.y.forEach(function (v) { if (v !== null && v > 0) ratios.push(v); });
    });
    var log = ratios.length > 0 &&
      Math.max.apply(null, ratios) / Math.min.apply(null, ratios) >= 10;
    return Plotly.newPlot(el, traces, layout({
      height: 340, xaxis: axis("Iteration", { dtick: 5 }),
      yaxis: axis("Value / final value", log ? { type: "log", exponentformat: "power" }
                                             : { automargin: true })
    }), CONFIG);
  }

  function steadyStatePlot(el, s) {
    var u = s.units;
    var traces = [
      { type: "scatter", mode: "markers", name: "measured", meta: "steady:measured",
        x: s.concentration, y: s.measured, text: s.labels,
        marker: { symbol: "circle", size: 9, color: COLOURS[0] },
        hovertemplate: "%{text}<br>measured %{y:.5g} " + u.response + "<extra></extra>" },
      { type: "scatter", mode: "markers", name: "fitted model", meta: "steady:model",
        x: s.concentration, y: s.model, text: s.labels,
        marker: { symbol: "x", size: 9, color: COLOURS[1] },
        hovertemplate: "%{text}<br>model %{y:.5g} " + u.response + "<extra></extra>" }
    ];
    if (s.isotherm) {
      traces.push({ type: "scatter", mode: "lines", name: s.isotherm.label,
                    meta: "steady:isotherm", x: s.isotherm.concentration,
                    y: s.isotherm.response, line: { color: "#444", dash: "dash" },
                    hovertemplate: "%{x:.3g} M<br>%{y:.5g} " + u.response + "<extra></extra>" });
    }
    return Plotly.newPlot(el, traces, layout({
      height: 360, xaxis: axis("Concentration (M)", { type: "log", exponentformat: "power" }),
      yaxis: axis("Response at the end of the injection (" + u.response + ")")
    }), CONFIG);
  }

  function profilePlot(el, p) {
    var traces = [
      { type: "scatter", mode: "lines+markers", name: "sum of squares", meta: "profile:" + p.name,
        x: p.values, y: p.sse, marker: { symbol: "circle", size: 6, color: COLOURS[0] },
        line: { color: COLOURS[0] },
        hovertemplate: p.name + " %{x:.5g}<br>sum of squares %{y:.6g}<extra></extra>" }
    ];
    var shapes = [{ type: "line", xref: "x", yref: "paper", x0: p.estimate, x1: p.estimate,
                    y0: 0, y1: 1, line: { color: "#444", width: 1, dash: "dot" } }];
    if (p.threshold !== null) {
      shapes.push({ type: "line", xref: "paper", yref: "y", x0: 0, x1: 1, y0: p.threshold,
                    y1: p.threshold, line: { color: COLOURS[1], width: 1.5, dash: "dash" } });
    }
    // A log axis only where the grid spans a decade or more.
    var finite = p.values.filter(function (v) { return v !== null; });
    var low = Math.min.apply(null, finite), high = Math.max.apply(null, finite);
    var positive = low > 0 && high / low >= 10;
    return Plotly.newPlot(el, traces, layout({
      height: 300, shapes: shapes, showlegend: false,
      title: { text: "Profile of " + p.name, font: { size: 14 } },
      margin: { l: 80, r: 20, t: 40, b: 50 },
      xaxis: axis(p.name, positive ? { type: "log", exponentformat: "power" } : {}),
      yaxis: axis("Sum of squares")
    }), CONFIG);
  }

  // ---- batch index ---------------------------------------------------

  function isoAffinityPlot(el, iso) {
    var traces = [];
    iso.lines.forEach(function (line) {
      traces.push({ type: "scatter", mode: "lines", name: "KD " + line.label,
                    meta: "iso:line", x: line.kd, y: line.ka, showlegend: false,
                    hoverinfo: "skip", line: { color: "#9a9a9a", width: 1, dash: "dot" } });
    });
    iso.groups.forEach(function (g, i) {
      var st = style(i);
      traces.push({
        type: "scatter", mode: "markers", name: g.status + " (" + g.kd.length + ")",
        meta: "iso:points", x: g.kd, y: g.ka, customdata: g.href, text: g.file,
        marker: { symbol: st.symbol, size: 9, color: st.colour,
                  line: { width: 1, color: "#222" } },
        hovertemplate: "%{text}<br>Kd %{x:.4g} 1/s<br>Ka %{y:.4g} 1/(M·s)" +
          "<br>click to open its page<extra>" + g.status + "</extra>"
      });
    });
    var annotations = iso.lines.map(function (line) {
      return { x: Math.log10(line.kd[1]), y: Math.log10(line.ka[1]), text: "KD " + line.label,
               showarrow: false, font: { size: 11, color: "#666" }, xanchor: "left",
               yanchor: "bottom" };
    });
    return Plotly.newPlot(el, traces, layout({
      height: 520, annotations: annotations,
      legend: { title: { text: "Status" } },
      xaxis: axis("Kd (1/s)", { type: "log", exponentformat: "power", range: iso.range_kd }),
      yaxis: axis("Ka (1/(M·s))", { type: "log", exponentformat: "power", range: iso.range_ka })
    }), CONFIG).then(function (gd) {
      gd.on("plotly_click", function (ev) {
        var p = ev.points && ev.points[0];
        if (p && p.customdata) window.location.href = p.customdata;
      });
      return gd;
    });
  }

  function sortableTable(table) {
    var body = table.tBodies[0];
    var headers = Array.prototype.slice.call(table.tHead.rows[0].cells);
    headers.forEach(function (th, column) {
      var button = th.querySelector("button");
      if (!button) return;
      button.addEventListener("click", function () {
        var ascending = th.getAttribute("aria-sort") !== "ascending";
        headers.forEach(function (h) { h.removeAttribute("aria-sort"); });
        th.setAttribute("aria-sort", ascending ? "ascending" : "descending");
        var numeric = th.dataset.type === "number";
        var rows = Array.prototype.slice.call(body.rows);
        rows.sort(function (a, b) {
          var x = a.cells[column].dataset.value, y = b.cells[column].dataset.value;
          if (x === undefined) x = a.cells[column].textContent;
          if (y === undefined) y = b.cells[column].textContent;
          // Blank cells (a failed fit, a model without that constant) go last
          // in either direction.
          if (x === "" || y === "") return (x === "") - (y === "");
          var d = numeric ? parseFloat(x) - parseFloat(y) : x.localeCompare(y);
          return ascending ? d : -d;
        });
        rows.forEach(function (r) { body.appendChild(r); });
      });
    });
  }

  function filterableTable(table, text, status, shown) {
    function apply() {
      var words = text.value.toLowerCase().split(/\s+/).filter(Boolean);
      var wanted = status.value;
      var count = 0, rows = table.tBodies[0].rows;
      for (var i = 0; i < rows.length; i++) {
        var row = rows[i];
        var hay = row.textContent.toLowerCase();
        var ok = words.every(function (w) { return hay.indexOf(w) >= 0; }) &&
                 (!wanted || row.dataset.status === wanted);
        row.hidden = !ok;
        if (ok) count++;
      }
      shown.textContent = count + " of " + rows.length + " fits shown";
    }
    text.addEventListener("input", apply);
    status.addEventListener("change", apply);
    apply();
  }

  // ---- common --------------------------------------------------------

  var PRINT_WIDTH = 700; // px: the text width of an A4 page with its margins

  function fitForPrint(plots) {
    window.addEventListener("beforeprint", function () {
      plots.forEach(function (gd) { Plotly.relayout(gd, { width: PRINT_WIDTH }); });
    });
    window.addEventListener("afterprint", function () {
      plots.forEach(function (gd) { Plotly.relayout(gd, { width: null, autosize: true }); });
    });
  }

  function main() {
    var data = JSON.parse(document.getElementById("kinfit-data").textContent);
    var pending = [];
    function draw(id, fn, chart) {
      var el = document.getElementById(id);
      if (el && chart) pending.push(fn(el, chart));
    }
    if (data.kind === "fit") {
      draw("sensorgram", sensorgramPlot, data.sensorgram);
      draw("history", historyPlot, data.history);
      draw("steady-state", steadyStatePlot, data.steady_state);
    } else if (data.kind === "index") {
      draw("iso-affinity", isoAffinityPlot, data.iso_affinity);
      var table = document.getElementById("fits");
      sortableTable(table);
      filterableTable(table, document.getElementById("filter-text"),
                      document.getElementById("filter-status"),
                      document.getElementById("shown"));
    } else if (data.kind === "compare") {
      (data.plots || []).forEach(function (p) { draw(p.id, sensorgramPlot, p.sensorgram); });
      (data.profiles || []).forEach(function (p) { draw(p.id, profilePlot, p); });
    }
    Promise.all(pending).then(function (plots) {
      fitForPrint(plots);
      // Milliseconds from the start of the page's navigation to drawn plots.
      document.body.dataset.readyAfter = String(Math.round(performance.now()));
      document.body.dataset.ready = "1";
    }, function (err) {
      console.error("kinfit report: a plot could not be drawn: " + err);
    });
  }

  if (typeof Plotly === "undefined") {
    console.error("kinfit report: the plotting library did not load");
  } else {
    main();
  }
})();
