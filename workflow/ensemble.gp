# The ensemble picture (workflow/ensemble.py's draw_picture sets the variables):
#
#   - var against the step for all runs: the 10-90 % band and the median of
#     the runs at each step, and the first `faint` runs as thin grey lines;
#   - the histogram of the runs' final var.
#
# band: rows "step p10 median p90 var_1 .. var_faint" (NaN where a run has no
#   such step); hist: rows "centre count"; binwidth, steps, boot, runs, faint;
#   title, out.
#
# The style follows scripts/plot-trace: the png terminal (libgd), sans 9,
# light grid, var in blue, the fold dashed between the boot run's last step
# and the extended evolution's first.
set terminal png size 1000,800 font "sans,9"
set output out
set multiplot title title
set lmargin at screen 0.12
set rmargin at screen 0.89
set grid lc rgb "#dddddd"
set key top right box opaque

set tmargin at screen 0.93
set bmargin at screen 0.47
set xrange [0:steps > 1 ? steps - 1 : 1]
set xlabel "step of the run (boot, then extended)"
set ylabel "var (rms phase spread, rad)"
set format y "%.6f"
if (steps > boot && boot > 0) {
  set arrow 1 from boot - 0.5, graph 0 to boot - 0.5, graph 1 nohead dt 2 lc rgb "#555555"
  set label 1 "fold" at boot - 0.5, graph 0.04 offset 0.5, 0 textcolor rgb "#555555"
}
plot band using 1:2:4 with filledcurves fs solid 1.0 noborder lc rgb "#c9d6ee" \
       title sprintf("10-90 %% of %d runs", runs), \
     for [k = 1:faint] band using 1:(column(4 + k)) with lines lw 1 lc rgb "#9a9a9a" \
       title (k == 1 ? sprintf("%d single runs", faint) : ""), \
     band using 1:3 with lines lw 2 lc rgb "#1f4e9a" title "median"

unset arrow
unset label
set tmargin at screen 0.37
set bmargin at screen 0.07
set autoscale x
set xlabel "final var (rms phase spread at the last step, rad)"
set ylabel "runs"
set format x "%.6f"
set format y "%g"
set xtics rotate by -20
set yrange [0:*]
set boxwidth binwidth absolute
plot hist using 1:2 with boxes fs solid 0.6 border lc rgb "#1f4e9a" lc rgb "#1f4e9a" \
  title "final var"
unset multiplot
