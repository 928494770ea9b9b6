# The ensemble picture, which workflow/ensemble.py's draw_picture draws.
#
#   - var against the step for all runs: the 10-90 % band and the median of
#     the runs at each step, and the first `faint` runs as thin grey lines;
#   - the same for var's change since the run's first step, which shows what
#     the runs do (the fold, the drift) where the spread between seeds, about
#     a thousand times larger, hides it in the first panel;
#   - the histogram of the runs' final var.
#
# Run as `gnuplot -c ensemble.gp TITLE STEPS BOOT FAINT BINWIDTH RUNS MOST` in
# a folder holding band.dat (rows "step, var p10 p50 p90, change p10 p50 p90,
# var of each faint run, change of each faint run", NaN where a run has no
# such step) and hist.dat (rows "centre count"); it writes ensemble.png
# there. The arguments are strings (ARG1 ...): the numbers are read from
# them here, and nothing given is ever read as a command. binwidth is the
# histogram's bin width, most its highest count.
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

# The style follows scripts/plot-trace: the png terminal (libgd), sans 9,
# light grid, var in blue, the fold dashed between the boot run's last step
# and the extended evolution's first.
set terminal png size 1000,1000 font "sans,9"
set output out
set multiplot title title
set lmargin at screen 0.12
set rmargin at screen 0.89
set grid lc rgb "#dddddd"
set key top right box opaque
set datafile missing NaN

# Room above the lines for the key.
set offsets 0, 0, graph 0.3, graph 0.05
set xrange [0:steps > 1 ? steps - 1 : 1]
if (steps > boot && boot > 0) {
  set arrow 1 from boot - 0.5, graph 0 to boot - 0.5, graph 1 nohead dt 2 lc rgb "#555555"
  set label 1 "fold" at boot - 0.5, graph 0.06 offset 0.5, 0 textcolor rgb "#555555"
}

set tmargin at screen 0.945
set bmargin at screen 0.64
set format x ""
set ylabel "var (rms phase spread, rad)"
set format y "%.6f"
plot band using 1:2:4 with filledcurves fs solid 1.0 noborder lc rgb "#c9d6ee" \
       title sprintf("10-90 %% of %d runs", runs), \
     for [k = 1:faint] band using 1:(column(7 + k)) with lines lw 1 lc rgb "#9a9a9a" \
       title (k == 1 ? sprintf("%d single runs", faint) : ""), \
     band using 1:3 with lines lw 2 lc rgb "#1f4e9a" title "median"

set tmargin at screen 0.62
set bmargin at screen 0.39
set format x "%g"
set xlabel "step of the run (boot, then extended)"
set ylabel "var - var at step 0 (rad)"
set format y "%.1e"
plot band using 1:5:7 with filledcurves fs solid 1.0 noborder lc rgb "#c9d6ee" \
       title "10-90 %", \
     for [k = 1:faint] band using 1:(column(7 + faint + k)) with lines lw 1 lc rgb "#9a9a9a" \
       notitle, \
     band using 1:6 with lines lw 2 lc rgb "#1f4e9a" title "median"

unset arrow
unset label
set offsets 0, 0, graph 0.15, 0
set tmargin at screen 0.30
set bmargin at screen 0.07
set autoscale x
set xlabel "final var (rad)"
set ylabel "runs"
set format x "%.6f"
set format y "%g"
set xtics rotate by -20
set yrange [0:*]
if (most <= 10) { set ytics 1 }
set boxwidth binwidth absolute
plot hist using 1:2 with boxes fs solid 0.6 border lc rgb "#1f4e9a" lc rgb "#1f4e9a" \
  title "final var"
unset multiplot
