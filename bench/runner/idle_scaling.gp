# Round trips per second against idle connections, one panel per number of
# active connections. Called by bench/runner/plots.py with data, out, servers,
# kind, actives, zero_at (where 0 idle is drawn) and poll_limit set.
set terminal pngcairo size 1300,560 font "sans,10" noenhanced
set output out
set datafile separator "\t"
set datafile missing "NaN"
set grid xtics ytics
set logscale x
set xrange [zero_at * 0.8:13000]
set xtics ("0" zero_at, "100" 100, "300" 300, "1000" 1000, "3000" 3000, "10000" 10000)
set yrange [0:*]
# Headroom above the data for the note at echo_poll's table end.
set offsets 0, 0, graph 0.15, 0
set format y "%.0s%c"
set xlabel "idle connections held open (log scale)"
set ylabel "round trips per second"
n = words(servers)
panels = words(actives)
# Panels of equal width side by side, the legend alone in the strip on the right.
width = 0.86 / panels
set multiplot title "64 B round trips with idle connections held open" . kind
set key at screen 0.995, screen 0.88 right top
do for [panel = 1:panels] {
  active = word(actives, panel) + 0
  limit = poll_limit - active
  set lmargin at screen 0.06 + (panel - 1) * width
  set rmargin at screen 0.06 + panel * width - 0.05
  set tmargin at screen 0.86
  set bmargin at screen 0.11
  set title sprintf("%d active connection%s", active, active == 1 ? "" : "s")
  set arrow 1 from limit, graph 0 to limit, graph 1 nohead dashtype 2 linecolor rgb "gray40"
  set label 1 sprintf("echo_poll's table full:\n%d idle + %d active", limit, active) at limit, graph 0.95 right offset -0.6, 0 textcolor rgb "gray30"
  if (panel > 1) { unset key }
  plot for [i = 1:n] data index ((panel - 1) * n + i - 1) using 1:2 with linespoints linewidth 2 pointtype (i + 4) title word(servers, i)
}
unset multiplot
