# The ensemble picture, which workflow/ensemble.py's draw_picture draws.
#
#   - var against the step for all runs: the median of the runs at each
#     step, the first `faint` runs as thin grey lines and, when there are
#     runs beyond those (workflow/ensemble.py draws every run of a study too
#     small for quantiles), the 10-90 % band;
#   - the same for var's change since the run's first step, which shows what
#     the runs do (the fold, the drift) where the spread between seeds, about
#     a thousand times larger, hides it in the first panel;
#   - the same for the order parameter R (how far the unlocked slots' phases
#     agree: 0 spread evenly, 1 all equal), whose rise is the ring drawing
#     together; traces of a build without R leave the panel with a note;
#   - the histogram of the runs' final var.
#
# Run as `gnuplot -c ensemble.gp TITLE STEPS BOOT FAINT BINWIDTH RUNS MOST
# HAS_ORDER XSTEP` in a folder holding band.dat (rows "step, var p10 p50 p90,
# change p10 p50 p90, var of each faint run, change of each faint run, R p10
# p50 p90, R of each faint run", NaN where a run has no such step or no R)
# and hist.dat (rows "centre count"); it writes ensemble.png there. The
# arguments are strings (ARG1 ...): the numbers are read from them here, and
# nothing given is ever read as a command. binwidth is the histogram's bin
# width, most its highest count, has_order 1 when some run has R, xstep the
# step between the labels of its axis.
band = "band.dat"
hist = "hist.dat"
out = "ensemble.png"
title = ARG1
steps = int(ARG2 + 0)
boot = int(ARG3 + 0)
faint = int(ARG4 + 0)
binwidth = ARG5 + 0.0
runs = int(ARG6 + 0)
most = int(ARG7 + 0)
has_order = int(ARG8 + 0)
xstep = ARG9 + 0.0
# The band of the runs not drawn one by one. Without it the band is drawn
# from the median to the median, under the median's line (no area, and no
# warning of a plot without points), and left out of the key (no title).
with_band = faint < runs
edge(v, median) = with_band ? v : median
single = faint == 1 ? "1 run" : (with_band ? sprintf("%d single runs", faint) : \
                                              sprintf("all %d runs", faint))
# The columns of R in band.dat: its quantiles, then the faint runs'.
order_p10 = 8 + 2 * faint

# The style follows scripts/plot-trace: the png terminal (libgd), sans 9,
# light grid, var in blue, R in green, the fold dashed between the boot
# run's last step and the extended evolution's first. The panels keep the
# heights in pixels they had in a picture of 1000 x 1000 before R's panel
# came; the picture grew by its height instead. y(px) is the height on the
# screen of the pixel row px from the top.
height = 1250.0
y(px) = 1.0 - px / height
set terminal png size 1000,height font "sans,9"
set output out
set multiplot title title
set lmargin at screen 0.12
set rmargin at screen 0.89
set grid lc rgb "#dddddd"
# The key is one row at the top right, in the room that the offsets below
# leave above the lines, so that it hides none; its width is widened by two
# characters, as the png terminal measures its text a little short.
set key top right horizontal maxrows 1 box opaque Left reverse samplen 2 width -2
set datafile missing NaN

# Room above the lines for the key, and below them for the fold's label.
set offsets 0, 0, graph 0.3, graph 0.12
set xrange [0:steps > 1 ? steps - 1 : 1]
if (steps > boot && boot > 0) {
  set arrow 1 from boot - 0.5, graph 0 to boot - 0.5, graph 1 nohead dt 2 lc rgb "#555555"
  set label 1 "fold" at boot - 0.5, graph 0.05 offset 0.5, 0 front textcolor rgb "#555555"
}

set tmargin at screen y(55)
set bmargin at screen y(360)
set format x ""
set ylabel "var (rms phase spread, rad)"
set format y "%.6f"
plot band using 1:(edge($2, $3)):(edge($4, $3)) with filledcurves fs solid 1.0 noborder lc rgb "#c9d6ee" \
       title (with_band ? sprintf("10-90 %% of %d runs", runs) : ""), \
     for [k = 1:faint] band using 1:(column(7 + k)) with lines lw 1 lc rgb "#9a9a9a" \
       title (k == 1 ? single : ""), \
     band using 1:3 with lines lw 2 lc rgb "#1f4e9a" title "median"

set tmargin at screen y(380)
set bmargin at screen y(610)
set ylabel "var - var at step 0 (rad)"
set format y "%.1e"
plot band using 1:(edge($5, $6)):(edge($7, $6)) with filledcurves fs solid 1.0 noborder lc rgb "#c9d6ee" \
       title (with_band ? "10-90 %" : ""), \
     for [k = 1:faint] band using 1:(column(7 + faint + k)) with lines lw 1 lc rgb "#9a9a9a" \
       title (k == 1 ? single : ""), \
     band using 1:6 with lines lw 2 lc rgb "#1f4e9a" title "median"

set tmargin at screen y(630)
set bmargin at screen y(860)
set format x "%g"
set xlabel "step of the run (boot, then extended)"
set ylabel "order parameter R"
set format y "%.4g"
if (has_order) {
  plot band using 1:(edge(column(order_p10), column(order_p10 + 1))): \
         (edge(column(order_p10 + 2), column(order_p10 + 1))) with filledcurves \
         fs solid 1.0 noborder lc rgb "#cde8d6" title (with_band ? "10-90 %" : ""), \
       for [k = 1:faint] band using 1:(column(order_p10 + 2 + k)) with lines lw 1 \
         lc rgb "#9a9a9a" title (k == 1 ? single : ""), \
       band using 1:(column(order_p10 + 1)) with lines lw 2 lc rgb "#2e8b57" title "median"
} else {
  # Nothing to draw, but the panel keeps its place and says why.
  set yrange [0:1]
  unset key
  set label 3 "no order parameter in these traces (made by an earlier build)" \
    at graph 0.5, graph 0.5 center textcolor rgb "#555555"
  plot 2 notitle
  unset label 3
  set autoscale y
  set key on
}

unset arrow
unset label
# The bins and half a bin's room either side, rather than the axis grown to
# the next labels, which could leave the bins in its middle half.
set offsets binwidth / 2, binwidth / 2, graph 0.15, 0
set tmargin at screen y(950)
set bmargin at screen y(1180)
set autoscale x
set autoscale xfix
set xlabel "final var (rad)"
set ylabel "runs"
# Upright labels at a round step (xstep: 4 to 8 of them), with the decimals
# that step needs and no more.
set xtics xstep
set format x sprintf("%%.%df", xstep >= 1 ? 0 : ceil(-log10(xstep) - 1e-9))
set format y "%g"
set yrange [0:*]
if (most <= 10) { set ytics 1 }
set boxwidth binwidth absolute
plot hist using 1:2 with boxes fs solid 0.6 border lc rgb "#1f4e9a" lc rgb "#1f4e9a" \
  title "final var"
unset multiplot
